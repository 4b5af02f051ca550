// Streams CSV records (RFC 4180, strict) with the lines they stand on, in pieces that several
// threads can parse at once. One set of rules, CsvRules, both finds where records end and
// yields their fields.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::cli {

struct CsvRecord {
    std::vector<std::string> fields;
    std::size_t firstLine = 0;
    std::size_t lastLine = 0;
    bool emptyLine = false;  // a blank line: no fields at all
    bool plain = false;      // no field was quoted, so none holds a comma, quote or line end
    std::string error;       // set when the lines could not be read as a record
    // With error: a quote opened on the first line is never closed, so every line from there to
    // the end is unread, and each may have been a record of its own.
    bool runsToEnd = false;
};

// The rules of a record, a line at a time. Fields are cut at commas; spaces and tabs around a
// field are dropped, quoted or not; a field that starts with a quote is quoted: it may hold
// commas, line ends and doubled quotes, and ends at a lone quote. A quote inside an unquoted
// field, or text after a closing quote, breaks the record.
class CsvRules {
  public:
    enum class LineEnd {
        Record,  // the line ends the record
        Open,    // a quoted field goes on to the next line
        Broken,  // the record breaks the rules on this line, which ends it
    };

    // Starts a record, whose fields (when given) are collected into record, reusing its strings.
    void start(CsvRecord* record);
    // Reads the record's next line, without its line end, which follows it: a quoted field
    // that goes on to the next line keeps that line end as it was written.
    LineEnd feed(std::string_view line, std::string_view lineEnd);
    // Why the record broke.
    const char* brokenReason() const { return brokenReason_; }

  private:
    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterQuote };
    void appendToField(std::string_view text);
    void endField();
    LineEnd splitPlain(std::string_view line);
    LineEnd breakWith(const char* reason);

    CsvRecord* record_ = nullptr;
    std::size_t fieldCount_ = 0;
    State state_ = State::FieldStart;
    bool lineStarted_ = false;  // the record has a line before this one
    bool fieldOpen_ = false;
    std::string_view lineEnd_;  // of the line before, inside a quoted field when it goes on
    const char* brokenReason_ = "";
};

// Whole records of the input, each line with the end it had: "\n", "\r\n" or "\r" ("\n" for a
// last line that has none).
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
// begins, by CsvRules. Lines end in "\n", "\r\n" or a lone "\r"; a UTF-8 byte-order mark before
// the first line is skipped; a record longer than kMaxRecordBytes is reported and skipped
// without being held in memory.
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
    // One line into piece.text with its line end, whose length goes to endLength; false at the
    // end of the input. Returns whether the line fitted in what is left of the record's bytes.
    bool readLine(CsvPiece& piece, std::size_t room, bool& fits, std::size_t& endLength);
    bool refill();

    std::istream& in_;
    std::string block_;
    std::size_t blockPosition_ = 0;
    std::size_t blockEnd_ = 0;
    std::size_t line_ = 0;
    std::size_t bytesRead_ = 0;
    bool atEnd_ = false;
};

// The records of one piece.
class CsvPieceReader {
  public:
    explicit CsvPieceReader(const CsvPiece& piece);

    // The next record, blank line or unreadable stretch; false at the end of the piece. The
    // record's strings are reused, so a caller that passes the same record over and over reads
    // without allocating.
    bool next(CsvRecord& record);

  private:
    const CsvPiece& piece_;
    CsvRules rules_;
    std::size_t position_ = 0;  // in the piece's text
    std::size_t line_;          // the last line read
    bool droppedReported_ = false;
};

}  // namespace miraveltoken::cli
