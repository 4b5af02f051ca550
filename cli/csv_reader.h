// Streams CSV records (RFC 4180, through libcsv) with the lines they stand on.
#pragma once

#include <csv.h>

#include <cstddef>
#include <deque>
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

class CsvReader {
  public:
    explicit CsvReader(std::istream& in);
    ~CsvReader();
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // The next record, blank line or unreadable stretch; false at the end of the input.
    bool next(CsvRecord& record);
    // How many bytes of the input have been read so far.
    std::size_t bytesRead() const { return bytesRead_; }

  private:
    static void OnField(void* data, std::size_t length, void* self);
    static void OnRecordEnd(int terminator, void* self);
    void startParser();
    void feedLine();

    std::istream& in_;
    csv_parser parser_{};
    std::deque<CsvRecord> ready_;
    CsvRecord current_;
    std::size_t line_ = 0;
    std::size_t bytesRead_ = 0;
    int lastTerminator_ = 0;
    bool finished_ = false;
};

}  // namespace miraveltoken::cli
