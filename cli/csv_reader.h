// Streams CSV records (RFC 4180, through libcsv) with the lines they stand on.
#pragma once

#include <csv.h>

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace miraveltoken::cli {

struct CsvRecord {
    std::vector<std::string> fields;
    std::size_t firstLine = 0;
    std::size_t lastLine = 0;
    bool emptyLine = false;  // a blank line: no fields at all
    std::string error;       // set when the lines could not be read as a record
};

// Lines end in "\n", "\r\n" or a lone "\r"; a UTF-8 byte-order mark before the first line is
// skipped; a record longer than kMaxRecordBytes is reported and skipped without being held in
// memory.
class CsvReader {
  public:
    static constexpr std::size_t kMaxRecordBytes = 64 * 1024;

    explicit CsvReader(std::istream& in);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // The next record, blank line or unreadable stretch; false at the end of the input. The
    // record's strings are reused, so a caller that passes the same records over and over
    // reads without allocating.
    bool next(CsvRecord& record);
    // How many bytes of the input have been read so far.
    std::size_t bytesRead() const { return bytesRead_; }

  private:
    static void OnField(void* data, std::size_t length, void* self);
    static void OnRecordEnd(int terminator, void* self);
    void startParser();
    void startRecord();
    // Feeds one line; true when that ended a record or an unreadable stretch.
    bool feedLine();
    // One line without its end into text_; false at the end of the input. A line longer than
    // what is left of kMaxRecordBytes is read to its end, kept only up to that, and flagged.
    bool readLine(bool& tooLong);
    bool refill();
    void dropRecord(std::string error);

    std::istream& in_;
    csv_parser parser_{};
    CsvRecord* record_ = nullptr;  // the caller's, being filled
    std::size_t fieldCount_ = 0;
    std::size_t firstLine_ = 1;  // of the record being read
    std::string text_;           // the line being fed
    std::string block_;          // read from the input in large pieces
    std::size_t blockPosition_ = 0;
    std::size_t blockEnd_ = 0;
    std::size_t line_ = 0;
    std::size_t recordBytes_ = 0;
    std::size_t bytesRead_ = 0;
    bool finished_ = false;
};

}  // namespace miraveltoken::cli
