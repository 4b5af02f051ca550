// Feeding libcsv line by line, so that every record and every error knows its line numbers.
#include "csv_reader.h"

#include <stdexcept>

namespace miraveltoken::cli {
namespace {

// Strict: a quote inside an unquoted field or text after a closing quote is an error, and so is
// a quoted field still open at the end. Every line end is reported, so blank lines are seen.
constexpr unsigned char kOptions = CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL;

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
}

void CsvReader::feedLine() {
    std::string line;
    if (!std::getline(in_, line)) {
        finished_ = true;
        if (csv_fini(&parser_, OnField, OnRecordEnd, this) != 0) {
            CsvRecord broken;
            broken.firstLine = current_.firstLine;
            broken.lastLine = line_;
            broken.error = "a quoted field that starts on line " +
                           std::to_string(current_.firstLine) +
                           " is never closed; the lines after it could not be read";
            ready_.push_back(std::move(broken));
        }
        return;
    }
    ++line_;
    const bool hadNewline = !in_.eof();
    bytesRead_ += line.size() + (hadNewline ? 1 : 0);
    if (hadNewline) {
        line += '\n';
    }
    if (csv_parse(&parser_, line.data(), line.size(), OnField, OnRecordEnd, this) == line.size()) {
        return;
    }
    // Drop the broken record and go on from the next line with a fresh parser.
    CsvRecord broken;
    broken.firstLine = current_.firstLine;
    broken.lastLine = line_;
    broken.error = std::string("malformed quoting: ") + csv_strerror(csv_error(&parser_)) +
                   " (a quote inside an unquoted field, or text after a closing quote)";
    csv_free(&parser_);
    startParser();
    lastTerminator_ = 0;
    ready_.push_back(std::move(broken));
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
