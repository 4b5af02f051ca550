// Cutting CSV input into pieces of whole records, and feeding each to libcsv line by line, so
// that every record and every error knows its line numbers.
#include "csv_reader.h"

#include <stdexcept>
#include <string_view>

namespace miraveltoken::cli {
namespace {

// Strict: a quote inside an unquoted field or text after a closing quote is an error, and so is
// a quoted field still open at the end. Every line end is reported, so blank lines are seen.
constexpr unsigned char kOptions = CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) {
    return c == ' ' || c == '\t';  // what libcsv skips before a field and after a closing quote
}

}  // namespace

CsvSplitter::CsvSplitter(std::istream& in, std::size_t blockBytes)
    : in_(in), block_(blockBytes, '\0') {}

bool CsvSplitter::refill() {
    if (blockPosition_ < blockEnd_) {
        return true;
    }
    blockPosition_ = 0;
    blockEnd_ = static_cast<std::size_t>(
        in_.rdbuf()->sgetn(block_.data(), static_cast<std::streamsize>(block_.size())));
    return blockEnd_ > 0;
}

bool CsvSplitter::readLine(CsvPiece& piece, std::size_t room, bool& fits) {
    fits = true;
    std::size_t kept = 0;
    bool any = false;
    while (refill()) {
        const char* start = block_.data() + blockPosition_;
        const char* end = block_.data() + blockEnd_;
        const char* lineEnd = start;
        while (lineEnd != end && *lineEnd != '\n' && *lineEnd != '\r') {
            ++lineEnd;
        }
        const auto length = static_cast<std::size_t>(lineEnd - start);
        const std::size_t keep = std::min(length, room - kept);
        piece.text.append(start, keep);
        kept += keep;
        fits = fits && keep == length;
        any = any || length > 0;
        blockPosition_ += length;
        bytesRead_ += length;
        if (lineEnd == end) {
            continue;
        }
        ++blockPosition_;
        ++bytesRead_;
        if (*lineEnd == '\r' && refill() && block_[blockPosition_] == '\n') {
            ++blockPosition_;
            ++bytesRead_;
        }
        piece.text += '\n';
        return true;
    }
    if (!any) {
        return false;
    }
    piece.text += '\n';  // the last line, without an end of its own
    return true;
}

// libcsv's strict reading of quotes, enough to tell whether a record goes on past the line.
CsvSplitter::Quoting CsvSplitter::QuotingAfter(std::string_view line, Quoting state) {
    if (state == Quoting::None && line.find('"') == std::string_view::npos) {
        return Quoting::None;  // most lines: no quote, so the line ends the record
    }
    enum class Field { NotBegun, Unquoted, Quoted, MightHaveEnded };
    Field field = state == Quoting::Open ? Field::Quoted : Field::NotBegun;
    bool spaces = false;  // after a closing quote
    for (const char c : line) {
        switch (field) {
            case Field::NotBegun:
                if (c == '"') {
                    field = Field::Quoted;
                } else if (c != ',' && !IsSpace(c)) {
                    field = Field::Unquoted;
                }
                break;
            case Field::Unquoted:
                if (c == '"') {
                    return Quoting::Broken;
                }
                if (c == ',') {
                    field = Field::NotBegun;
                }
                break;
            case Field::Quoted:
                if (c == '"') {
                    field = Field::MightHaveEnded;
                    spaces = false;
                }
                break;
            case Field::MightHaveEnded:
                if (c == ',') {
                    field = Field::NotBegun;
                } else if (IsSpace(c)) {
                    spaces = true;
                } else if (c == '"' && !spaces) {
                    field = Field::Quoted;  // a doubled quote
                } else {
                    return Quoting::Broken;
                }
                break;
        }
    }
    return field == Field::Quoted ? Quoting::Open : Quoting::None;
}

bool CsvSplitter::next(CsvPiece& piece, std::size_t pieceBytes) {
    piece.text.clear();
    piece.firstLine = line_ + 1;
    piece.atEnd = false;
    piece.droppedFirstLine = 0;
    piece.droppedLastLine = 0;
    if (atEnd_) {
        return false;
    }
    // The record being read: where it starts, and how many bytes it holds.
    std::size_t recordStart = 0;
    std::size_t recordFirstLine = line_ + 1;
    std::size_t recordBytes = 0;
    Quoting quoting = Quoting::None;
    for (;;) {
        const std::size_t lineStart = piece.text.size();
        bool fits = true;
        if (!readLine(piece, kMaxRecordBytes - recordBytes, fits)) {
            atEnd_ = true;
            piece.atEnd = true;
            break;
        }
        ++line_;
        if (line_ == 1 && piece.text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
            piece.text.erase(0, kByteOrderMark.size());  // what spreadsheets' "CSV UTF-8" writes
        }
        if (!fits) {
            piece.text.resize(recordStart);
            piece.droppedFirstLine = recordFirstLine;
            piece.droppedLastLine = line_;
            break;
        }
        const std::string_view line(piece.text.data() + lineStart,
                                    piece.text.size() - lineStart - 1);
        recordBytes += line.size() + 1;
        quoting = QuotingAfter(line, quoting);
        if (quoting != Quoting::Open) {
            recordStart = piece.text.size();
            recordFirstLine = line_ + 1;
            recordBytes = 0;
            quoting = Quoting::None;
            if (piece.text.size() >= pieceBytes) {
                break;
            }
        }
    }
    piece.bytesRead = bytesRead_;
    return !piece.text.empty() || piece.droppedFirstLine != 0;
}

CsvPieceReader::CsvPieceReader(const CsvPiece& piece, bool libcsvOnly)
    : piece_(piece),
      libcsvOnly_(libcsvOnly),
      line_(piece.firstLine - 1),
      firstLine_(piece.firstLine) {
    startParser();
}

CsvPieceReader::~CsvPieceReader() {
    csv_free(&parser_);
}

void CsvPieceReader::startParser() {
    if (csv_init(&parser_, kOptions) != 0) {
        throw std::runtime_error("cannot start the CSV parser");
    }
}

void CsvPieceReader::startRecord() {
    fieldCount_ = 0;
    firstLine_ = line_ + 1;
}

void CsvPieceReader::setField(std::string_view text) {
    auto& fields = record_->fields;
    if (fieldCount_ < fields.size()) {
        fields[fieldCount_].assign(text.data(), text.size());
    } else {
        fields.emplace_back(text);
    }
    ++fieldCount_;
}

void CsvPieceReader::OnField(void* data, std::size_t length, void* self) {
    auto* reader = static_cast<CsvPieceReader*>(self);
    reader->setField(std::string_view(static_cast<const char*>(data), length));
    reader->record_->plain = false;  // a quoted field may hold anything
}

void CsvPieceReader::OnRecordEnd(int /*terminator*/, void* self) {
    auto* reader = static_cast<CsvPieceReader*>(self);
    CsvRecord& record = *reader->record_;
    record.fields.resize(reader->fieldCount_);
    record.firstLine = reader->firstLine_;
    record.lastLine = reader->line_;
    record.emptyLine = record.fields.empty();
    record.error.clear();
    record.runsToEnd = false;
    reader->startRecord();
}

void CsvPieceReader::dropRecord(std::string error) {
    CsvRecord& broken = *record_;
    broken.fields.clear();
    broken.firstLine = firstLine_;
    broken.lastLine = line_;
    broken.emptyLine = false;
    broken.error = std::move(error);
    broken.runsToEnd = false;
    csv_free(&parser_);
    startParser();
    startRecord();
}

void CsvPieceReader::splitPlainLine(std::string_view line) {
    const auto trimmed = [](std::string_view field) {
        while (!field.empty() && IsSpace(field.front())) {
            field.remove_prefix(1);
        }
        while (!field.empty() && IsSpace(field.back())) {
            field.remove_suffix(1);
        }
        return field;
    };
    CsvRecord& record = *record_;
    // A line of nothing but spaces and tabs is blank to libcsv, as an empty one is.
    if (!trimmed(line).empty() || line.find(',') != std::string_view::npos) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = line.find(',', start);
            setField(trimmed(line.substr(start, comma - start)));
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    record.fields.resize(fieldCount_);
    record.firstLine = line_;
    record.lastLine = line_;
    record.emptyLine = record.fields.empty();
    record.plain = true;
    record.error.clear();
    record.runsToEnd = false;
    startRecord();
}

bool CsvPieceReader::feedLine() {
    const std::string& text = piece_.text;
    const std::size_t end = text.find('\n', position_) + 1;  // every line ends in "\n"
    const std::size_t start = position_;
    position_ = end;
    ++line_;
    const std::size_t firstLine = firstLine_;
    const std::string_view line(text.data() + start, end - start - 1);
    if (!libcsvOnly_ && firstLine == line_ && line.find('"') == std::string_view::npos) {
        splitPlainLine(line);
        return true;
    }
    record_->plain = false;
    if (csv_parse(&parser_, text.data() + start, end - start, OnField, OnRecordEnd, this) !=
        end - start) {
        dropRecord(std::string("malformed quoting: ") + csv_strerror(csv_error(&parser_)) +
                   " (a quote inside an unquoted field, or text after a closing quote)");
        return true;
    }
    return firstLine_ != firstLine;  // a record ended on this line
}

bool CsvPieceReader::next(CsvRecord& record) {
    record_ = &record;
    while (position_ < piece_.text.size()) {
        if (feedLine()) {
            return true;
        }
    }
    if (finished_) {
        return false;
    }
    finished_ = true;
    if (piece_.atEnd && csv_fini(&parser_, OnField, OnRecordEnd, this) != 0) {
        const std::size_t lines = line_ - firstLine_ + 1;
        dropRecord("a quoted field opens here and is never closed: the " + std::to_string(lines) +
                   (lines == 1 ? " line" : " lines") + " from here to the end could not be read");
        record.runsToEnd = true;
        return true;
    }
    if (piece_.droppedFirstLine != 0) {
        record.fields.clear();
        record.firstLine = piece_.droppedFirstLine;
        record.lastLine = piece_.droppedLastLine;
        record.emptyLine = false;
        record.runsToEnd = false;
        record.error = "the row is longer than " +
                       std::to_string(CsvSplitter::kMaxRecordBytes / 1024) + " KiB; it was skipped";
        return true;
    }
    return false;
}

CsvReader::CsvReader(std::istream& in, std::size_t pieceBytes, std::size_t blockBytes,
                     bool libcsvOnly)
    : splitter_(in, blockBytes), pieceBytes_(pieceBytes), libcsvOnly_(libcsvOnly) {}

bool CsvReader::next(CsvRecord& record) {
    for (;;) {
        if (reader_ && reader_->next(record)) {
            return true;
        }
        reader_.reset();
        if (!splitter_.next(piece_, pieceBytes_)) {
            return false;
        }
        reader_.emplace(piece_, libcsvOnly_);
    }
}

}  // namespace miraveltoken::cli
