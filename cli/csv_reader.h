// Streams CSV records (RFC 4180, through libcsv) with the lines they stand on, in pieces that
// several threads can parse at once.
#pragma once

#include <csv.h>

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::cli {

struct CsvRecord {
    std::vector<std::string> fields;
    std::size_t firstLine = 0;
    std::size_t lastLine = 0;
    bool emptyLine = false;  // a blank line: no fields at all
    bool plain = false;      // no field holds a comma, quote or line end, so none needs quotes
    std::string error;       // set when the lines could not be read as a record
    // With error: a quote opened on the first line is never closed, so every line from there to
    // the end is unread, and each may have been a record of its own.
    bool runsToEnd = false;
};

// Whole records of the input, each line ending in "\n" whatever end it had.
struct CsvPiece {
    std::string text;
    std::size_t firstLine = 1;
    bool atEnd = false;  // the input ends here, so a quoted field still open is an error
    // A record too long to keep, which follows the text: its lines, or 0 when there is none.
    std::size_t droppedFirstLine = 0;
    std::size_t droppedLastLine = 0;
    std::size_t bytesRead = 0;  // of the input, up to the end of this piece
};

// Reads the input in large blocks and cuts it into pieces where one record ends and the next
// begins, which it tells from the quotes as libcsv's strict mode reads them. Lines end in "\n",
// "\r\n" or a lone "\r"; a UTF-8 byte-order mark before the first line is skipped; a record longer
// than kMaxRecordBytes is reported and skipped without being held in memory.
class CsvSplitter {
  public:
    static constexpr std::size_t kMaxRecordBytes = 64 * 1024;
    static constexpr std::size_t kBlockBytes = 1024 * 1024;

    // Reads blockBytes at a time.
    explicit CsvSplitter(std::istream& in, std::size_t blockBytes = kBlockBytes);

    // The next piece, cut at the first record end after at least pieceBytes of text; false at
    // the end of the input. The piece's text is reused.
    bool next(CsvPiece& piece, std::size_t pieceBytes);

  private:
    enum class Quoting { None, Open, MightClose, Broken };
    // One line into piece.text with its "\n"; false at the end of the input. Returns whether
    // the line fitted in what is left of the record's bytes.
    bool readLine(CsvPiece& piece, std::size_t room, bool& fits);
    bool refill();
    // How a line leaves the quoting of the record it continues.
    static Quoting QuotingAfter(std::string_view line, Quoting state);

    std::istream& in_;
    std::string block_;
    std::size_t blockPosition_ = 0;
    std::size_t blockEnd_ = 0;
    std::size_t line_ = 0;
    std::size_t bytesRead_ = 0;
    bool atEnd_ = false;
};

// The records of one piece, through libcsv. A line with no quote that starts a record is split
// here, as libcsv would split it (fields cut at commas, spaces and tabs around them dropped):
// most lines are such, and this is several times faster. libcsvOnly turns that off, so that
// tests can compare the two.
class CsvPieceReader {
  public:
    explicit CsvPieceReader(const CsvPiece& piece, bool libcsvOnly = false);
    ~CsvPieceReader();
    CsvPieceReader(const CsvPieceReader&) = delete;
    CsvPieceReader& operator=(const CsvPieceReader&) = delete;

    // The next record, blank line or unreadable stretch; false at the end of the piece. The
    // record's strings are reused, so a caller that passes the same record over and over reads
    // without allocating.
    bool next(CsvRecord& record);

  private:
    static void OnField(void* data, std::size_t length, void* self);
    static void OnRecordEnd(int terminator, void* self);
    void startParser();
    void startRecord();
    void dropRecord(std::string error);
    // Feeds one line; true when that ended a record or an unreadable stretch.
    bool feedLine();
    void splitPlainLine(std::string_view line);
    void setField(std::string_view text);

    const CsvPiece& piece_;
    bool libcsvOnly_;
    csv_parser parser_{};
    CsvRecord* record_ = nullptr;  // the caller's, being filled
    std::size_t fieldCount_ = 0;
    std::size_t position_ = 0;  // in the piece's text
    std::size_t line_;          // the last line fed
    std::size_t firstLine_;     // of the record being read
    bool finished_ = false;
};

// Both in turn, for one thread that reads every record.
class CsvReader {
  public:
    static constexpr std::size_t kMaxRecordBytes = CsvSplitter::kMaxRecordBytes;

    explicit CsvReader(std::istream& in, std::size_t pieceBytes = 256 * 1024,
                       std::size_t blockBytes = CsvSplitter::kBlockBytes, bool libcsvOnly = false);

    bool next(CsvRecord& record);

  private:
    CsvSplitter splitter_;
    std::size_t pieceBytes_;
    bool libcsvOnly_;
    CsvPiece piece_;
    std::optional<CsvPieceReader> reader_;
};

}  // namespace miraveltoken::cli
