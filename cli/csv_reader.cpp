// Feeding libcsv line by line, so that every record and every error knows its line numbers.
#include "csv_reader.h"

#include <stdexcept>
#include <string_view>

namespace miraveltoken::cli {
namespace {

// Strict: a quote inside an unquoted field or text after a closing quote is an error, and so is
// a quoted field still open at the end. Every line end is reported, so blank lines are seen.
constexpr unsigned char kOptions = CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::size_t kBlockSize = 256 * 1024;

}  // namespace

CsvReader::CsvReader(std::istream& in) : in_(in), block_(kBlockSize, '\0') {
    startParser();
}

CsvReader::~CsvReader() {
    csv_free(&parser_);
}

void CsvReader::startParser() {
    if (csv_init(&parser_, kOptions) != 0) {
        throw std::runtime_error("cannot start the CSV parser");
    }
}

void CsvReader::startRecord() {
    fieldCount_ = 0;
    firstLine_ = line_ + 1;
    recordBytes_ = 0;
}

void CsvReader::OnField(void* data, std::size_t length, void* self) {
    auto* reader = static_cast<CsvReader*>(self);
    auto& fields = reader->record_->fields;
    if (reader->fieldCount_ < fields.size()) {
        fields[reader->fieldCount_].assign(static_cast<const char*>(data), length);
    } else {
        fields.emplace_back(static_cast<const char*>(data), length);
    }
    ++reader->fieldCount_;
}

void CsvReader::OnRecordEnd(int /*terminator*/, void* self) {
    auto* reader = static_cast<CsvReader*>(self);
    CsvRecord& record = *reader->record_;
    record.fields.resize(reader->fieldCount_);
    record.firstLine = reader->firstLine_;
    record.lastLine = reader->line_;
    record.emptyLine = record.fields.empty();
    record.error.clear();
    reader->startRecord();
}

bool CsvReader::refill() {
    if (blockPosition_ < blockEnd_) {
        return true;
    }
    blockPosition_ = 0;
    blockEnd_ = static_cast<std::size_t>(
        in_.rdbuf()->sgetn(block_.data(), static_cast<std::streamsize>(block_.size())));
    return blockEnd_ > 0;
}

bool CsvReader::readLine(bool& tooLong) {
    text_.clear();
    tooLong = false;
    const std::size_t room = kMaxRecordBytes - recordBytes_;
    while (refill()) {
        const char* start = block_.data() + blockPosition_;
        const char* end = block_.data() + blockEnd_;
        const char* lineEnd = start;
        while (lineEnd != end && *lineEnd != '\n' && *lineEnd != '\r') {
            ++lineEnd;
        }
        const auto length = static_cast<std::size_t>(lineEnd - start);
        const std::size_t kept = std::min(length, room - text_.size());
        text_.append(start, kept);
        tooLong = tooLong || kept < length;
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
        return true;
    }
    return !text_.empty() || tooLong;
}

void CsvReader::dropRecord(std::string error) {
    CsvRecord& broken = *record_;
    broken.fields.clear();
    broken.firstLine = firstLine_;
    broken.lastLine = line_;
    broken.emptyLine = false;
    broken.error = std::move(error);
    csv_free(&parser_);
    startParser();
    startRecord();
}

bool CsvReader::feedLine() {
    bool tooLong = false;
    if (!readLine(tooLong)) {
        finished_ = true;
        const std::size_t firstLine = firstLine_;
        if (csv_fini(&parser_, OnField, OnRecordEnd, this) != 0) {
            const std::size_t lines = line_ - firstLine + 1;
            dropRecord("a quoted field opens here and is never closed: the " +
                       std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                       " from here to the end could not be read");
            return true;
        }
        return false;
    }
    ++line_;
    if (line_ == 1 && text_.rfind(kByteOrderMark, 0) == 0) {
        text_.erase(0, kByteOrderMark.size());  // what spreadsheets' "CSV UTF-8" writes first
    }
    if (tooLong) {
        dropRecord("the row is longer than " + std::to_string(kMaxRecordBytes / 1024) +
                   " KiB; it was skipped");
        return true;
    }
    recordBytes_ += text_.size() + 1;
    // Every line reaches the parser ending in "\n", whichever end it had.
    text_ += '\n';
    const std::size_t firstLine = firstLine_;
    if (csv_parse(&parser_, text_.data(), text_.size(), OnField, OnRecordEnd, this) !=
        text_.size()) {
        dropRecord(std::string("malformed quoting: ") + csv_strerror(csv_error(&parser_)) +
                   " (a quote inside an unquoted field, or text after a closing quote)");
        return true;
    }
    return firstLine_ != firstLine;  // a record ended on this line
}

bool CsvReader::next(CsvRecord& record) {
    record_ = &record;
    while (!finished_) {
        if (feedLine()) {
            return true;
        }
    }
    return false;
}

}  // namespace miraveltoken::cli
