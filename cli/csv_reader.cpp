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

}  // namespace

CsvReader::CsvReader(std::istream& in) : in_(in) {
    startParser();
}

CsvReader::~CsvReader() {
    csv_free(&parser_);
}

void CsvReader::startParser() {
    if (csv_init(&parser_, kOptions) != 0) {
        throw std::runtime_error("cannot start the CSV parser");
    }
    current_ = CsvRecord{};
    current_.firstLine = line_ + 1;
    recordBytes_ = 0;
    lastTerminator_ = 0;
}

void CsvReader::OnField(void* data, std::size_t length, void* self) {
    auto* reader = static_cast<CsvReader*>(self);
    reader->current_.fields.emplace_back(static_cast<const char*>(data), length);
}

void CsvReader::OnRecordEnd(int terminator, void* self) {
    auto* reader = static_cast<CsvReader*>(self);
    CsvRecord& record = reader->current_;
    const bool crlfTail = terminator == '\n' && reader->lastTerminator_ == '\r';
    reader->lastTerminator_ = terminator;
    if (record.fields.empty() && crlfTail) {
        return;  // the "\n" of a "\r\n" that already ended a record
    }
    record.lastLine = reader->line_;
    record.emptyLine = record.fields.empty();
    reader->ready_.push_back(std::move(record));
    reader->current_ = CsvRecord{};
    reader->current_.firstLine = reader->line_ + 1;
    reader->recordBytes_ = 0;
}

bool CsvReader::readLine(bool& tooLong) {
    std::streambuf& in = *in_.rdbuf();
    text_.clear();
    tooLong = false;
    const std::size_t room = kMaxRecordBytes - recordBytes_;
    for (int c = in.sbumpc();; c = in.sbumpc()) {
        if (c == std::char_traits<char>::eof()) {
            return !text_.empty() || tooLong;
        }
        ++bytesRead_;
        if (c == '\n') {
            return true;
        }
        if (c == '\r') {
            if (in.sgetc() == '\n') {
                in.sbumpc();
                ++bytesRead_;
            }
            return true;
        }
        if (text_.size() < room) {
            text_ += static_cast<char>(c);
        } else {
            tooLong = true;
        }
    }
}

void CsvReader::dropRecord(std::string error) {
    CsvRecord broken;
    broken.firstLine = current_.firstLine;
    broken.lastLine = line_;
    broken.error = std::move(error);
    csv_free(&parser_);
    startParser();
    ready_.push_back(std::move(broken));
}

void CsvReader::feedLine() {
    bool tooLong = false;
    if (!readLine(tooLong)) {
        finished_ = true;
        if (csv_fini(&parser_, OnField, OnRecordEnd, this) != 0) {
            const std::size_t lines = line_ - current_.firstLine + 1;
            dropRecord("a quoted field opens here and is never closed: the " +
                       std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                       " from here to the end could not be read");
        }
        return;
    }
    ++line_;
    if (line_ == 1 && text_.rfind(kByteOrderMark, 0) == 0) {
        text_.erase(0, kByteOrderMark.size());  // what spreadsheets' "CSV UTF-8" writes first
    }
    if (tooLong) {
        dropRecord("the row is longer than " + std::to_string(kMaxRecordBytes / 1024) +
                   " KiB; it was skipped");
        return;
    }
    recordBytes_ += text_.size() + 1;
    // Every line reaches the parser ending in "\n", whichever end it had.
    text_ += '\n';
    if (csv_parse(&parser_, text_.data(), text_.size(), OnField, OnRecordEnd, this) !=
        text_.size()) {
        dropRecord(std::string("malformed quoting: ") + csv_strerror(csv_error(&parser_)) +
                   " (a quote inside an unquoted field, or text after a closing quote)");
    }
}

bool CsvReader::next(CsvRecord& record) {
    while (ready_.empty() && !finished_) {
        feedLine();
    }
    if (ready_.empty()) {
        return false;
    }
    record = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace miraveltoken::cli
