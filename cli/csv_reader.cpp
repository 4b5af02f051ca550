// Cutting CSV input into pieces of whole records, and reading each record's fields, both by one
// set of rules, so that every record and every error knows its line numbers.
#include "csv_reader.h"

#include <algorithm>
#include <cstring>

namespace miraveltoken::cli {
namespace {

// Reads CSV in two passes over one state machine, CsvRules. CsvSplitter runs it with no record to
// fill, just to learn where records end, and gathers whole lines into a CsvPiece; CsvPieceReader
// runs it again over that piece's text and fills a CsvRecord. Both must restart the rules at the
// same lines, or a piece would be cut inside a record. The reader counts lines from the piece's
// firstLine, so it needs nothing from the pieces before.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsSpace(char c) {
    return c == ' ' || c == '\t';  // dropped around a field
}

// The length of the first line of text, which ends in "\n", "\r\n" or "\r": found with the
// library's fast search for "\n", as a "\r" alone is rare.
std::size_t LineLength(std::string_view text) {
    const std::size_t newline = std::min(text.find('\n'), text.size());
    // Only the bytes before the "\n" are searched, so "a\r\n" and "a\rb\n" both give 1; a text
    // with no line end gives its whole size.
    const void* cr = std::memchr(text.data(), '\r', newline);
    return cr == nullptr ? newline
                         : static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
}

std::string_view Trimmed(std::string_view field) {
    while (!field.empty() && IsSpace(field.front())) {
        field.remove_prefix(1);
    }
    while (!field.empty() && IsSpace(field.back())) {
        field.remove_suffix(1);
    }
    return field;
}

}  // namespace

// Must be called before the first line of each record. With a null record the states still run but
// no text is stored. Fields of an earlier record stay for appendToField to reuse, and the resize
// at a record's end cuts off the surplus.
void CsvRules::start(CsvRecord* record) {
    record_ = record;
    fieldCount_ = 0;
    state_ = State::FieldStart;
    lineStarted_ = false;
    fieldOpen_ = false;
    brokenReason_ = "";
    if (record_ != nullptr) {
        record_->plain = true;
    }
}

// fieldCount_ is the index of the field being filled, and fieldOpen_ tells whether it has been
// started. The first append clears a string left from an earlier record or adds a new one; later
// appends extend it, as a quoted field can arrive in parts.
void CsvRules::appendToField(std::string_view text) {
    if (record_ == nullptr) {
        return;
    }
    auto& fields = record_->fields;
    if (!fieldOpen_) {
        if (fieldCount_ < fields.size()) {
            fields[fieldCount_].clear();
        } else {
            fields.emplace_back();
        }
        fieldOpen_ = true;
    }
    fields[fieldCount_].append(text);
}

void CsvRules::endField() {
    appendToField({});  // an empty field is a field too
    fieldOpen_ = false;
    ++fieldCount_;
}

CsvRules::LineEnd CsvRules::breakWith(const char* reason) {
    brokenReason_ = reason;
    return LineEnd::Broken;
}

// Most lines: a record of one line with no quote, its fields cut at commas and trimmed.
CsvRules::LineEnd CsvRules::splitPlain(std::string_view line) {
    if (record_ == nullptr) {
        return LineEnd::Record;
    }
    // A line of nothing but spaces and tabs yields no field, which marks it as an empty line,
    // while "," yields two empty fields.
    if (!Trimmed(line).empty() || line.find(',') != std::string_view::npos) {
        for (std::size_t start = 0;;) {
            const std::size_t comma = line.find(',', start);
            // At the last field comma is npos, and substr clamps the huge length to the line's
            // end: "a, b," gives "a", "b" and "".
            appendToField(Trimmed(line.substr(start, comma - start)));
            endField();
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    record_->fields.resize(fieldCount_);
    return LineEnd::Record;
}

// Takes one line without its end and tells whether the record is complete, goes on inside a quoted
// field or is malformed. State carries over between lines, so they must be fed in order, with
// start called again after Record or Broken.
CsvRules::LineEnd CsvRules::feed(std::string_view line, std::string_view lineEnd) {
    // Only a record's first line may take the short path: a line without quotes inside an open
    // quoted field is field text, commas included.
    if (!lineStarted_ && line.find('"') == std::string_view::npos) {
        return splitPlain(line);
    }
    if (lineStarted_) {
        appendToField(lineEnd_);  // the line end inside the quoted field that goes on here
    }
    lineStarted_ = true;
    lineEnd_ = lineEnd;
    std::size_t unquotedStart = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state_) {
            case State::FieldStart:
                if (c == '"') {
                    state_ = State::Quoted;
                    appendToField({});
                    if (record_ != nullptr) {
                        // A quoted field may hold commas, quotes or line ends, so
                        // RowWriter::writeCells may no longer copy the cells as they are.
                        record_->plain = false;
                    }
                } else if (c == ',') {
                    endField();
                } else if (!IsSpace(c)) {
                    state_ = State::Unquoted;
                    unquotedStart = i;
                }
                break;
            case State::Unquoted:
                if (c == '"') {
                    return breakWith("a quote inside an unquoted field");
                }
                if (c == ',') {
                    appendToField(Trimmed(line.substr(unquotedStart, i - unquotedStart)));
                    endField();
                    state_ = State::FieldStart;
                }
                break;
            case State::Quoted:
                if (c == '"') {
                    state_ = State::QuoteInQuoted;
                } else {
                    // The run of text up to the next quote, at once.
                    const std::size_t quote = std::min(line.find('"', i), line.size());
                    appendToField(line.substr(i, quote - i));
                    // The loop's ++i then lands on the quote, or ends the loop if none is left. c
                    // is not a quote here, so quote is greater than i and the scan moves forward.
                    i = quote - 1;
                }
                break;
            // The quote before this character either closed the field or began a pair. `"x ""y"""`
            // gives `x "y"`: each pair adds one quote, and the final quote meets the line's end,
            // which closes the field.
            case State::QuoteInQuoted:
                if (c == '"') {
                    appendToField("\"");  // a doubled quote
                    state_ = State::Quoted;
                } else if (c == ',') {
                    endField();
                    state_ = State::FieldStart;
                } else if (IsSpace(c)) {
                    state_ = State::AfterQuote;
                } else {
                    return breakWith("text after a closing quote");
                }
                break;
            case State::AfterQuote:
                if (c == ',') {
                    endField();
                    state_ = State::FieldStart;
                } else if (!IsSpace(c)) {
                    return breakWith("text after a closing quote");
                }
                break;
        }
    }
    switch (state_) {
        case State::Quoted:
            return LineEnd::Open;
        case State::Unquoted:
            appendToField(Trimmed(line.substr(unquotedStart)));
            endField();
            break;
        case State::FieldStart:
            if (fieldCount_ > 0) {
                endField();  // after a comma, the last field is empty
            }
            break;
        case State::QuoteInQuoted:
        case State::AfterQuote:
            endField();
            break;
    }
    if (record_ != nullptr) {
        record_->fields.resize(fieldCount_);
    }
    return LineEnd::Record;
}

CsvSplitter::CsvSplitter(std::istream& in, std::size_t blockBytes)
    : in_(in), block_(blockBytes, '\0') {}

// Reads a new block only when the last one is used up, so calling it with bytes left changes
// nothing. A new block overwrites the old, and pointers into it no longer show the same text.
bool CsvSplitter::refill() {
    if (blockPosition_ < blockEnd_) {
        return true;
    }
    blockPosition_ = 0;
    blockEnd_ = static_cast<std::size_t>(
        in_.rdbuf()->sgetn(block_.data(), static_cast<std::streamsize>(block_.size())));
    return blockEnd_ > 0;
}

// Appends one line and its end to the piece. Bytes past room are consumed and counted but not
// kept, and fits turns false; reading on to the line's end leaves the next call at the start of a
// line. False means that no bytes were left.
bool CsvSplitter::readLine(CsvPiece& piece, std::size_t room, bool& fits, std::size_t& endLength) {
    fits = true;
    endLength = 1;
    std::size_t kept = 0;
    bool any = false;
    while (refill()) {
        const char* start = block_.data() + blockPosition_;
        const char* end = block_.data() + blockEnd_;
        const char* lineEnd =
            start + LineLength(std::string_view(start, static_cast<std::size_t>(end - start)));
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
        piece.text += *lineEnd;
        // A "\r" may be the block's last byte, so the next block is fetched to see whether "\n"
        // follows. *lineEnd has to be read before that, as refill may overwrite it.
        if (*lineEnd == '\r' && refill() && block_[blockPosition_] == '\n') {
            ++blockPosition_;
            ++bytesRead_;
            piece.text += '\n';
            endLength = 2;
        }
        return true;
    }
    if (!any) {
        return false;
    }
    // CsvPieceReader steps over an end after every line, so one is supplied here; bytesRead_ does
    // not count it.
    piece.text += '\n';  // the last line, without an end of its own
    return true;
}

// Adds whole records until the piece holds at least pieceBytes: with 10 and records of 6 bytes, it
// stops at 12. It stops sooner at the end of the input or at a line that does not fit, and returns
// false when it has neither text nor dropped lines to hand over.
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
    CsvRules rules;
    rules.start(nullptr);
    std::size_t recordStart = 0;
    std::size_t recordFirstLine = line_ + 1;
    std::size_t recordBytes = 0;
    for (;;) {
        const std::size_t lineStart = piece.text.size();
        bool fits = true;
        std::size_t endLength = 1;
        if (!readLine(piece, kMaxRecordBytes - recordBytes, fits, endLength)) {
            // A record whose quoted field is still open stays in the text, for CsvPieceReader to
            // report.
            atEnd_ = true;
            piece.atEnd = true;
            break;
        }
        ++line_;
        // Done before line is formed, as erasing shifts the bytes it views. Left in place, the
        // mark would begin the first field and make a quote after it malformed.
        if (line_ == 1 && piece.text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
            piece.text.erase(0, kByteOrderMark.size());  // what spreadsheets' "CSV UTF-8" writes
        }
        if (!fits) {
            // Cuts back to the last whole record, so earlier lines of this one go too. The dropped
            // lines thus come after everything in the piece, and ending it here keeps the input's
            // order.
            piece.text.resize(recordStart);
            piece.droppedFirstLine = recordFirstLine;
            piece.droppedLastLine = line_;
            break;
        }
        const std::string_view line(piece.text.data() + lineStart,
                                    piece.text.size() - lineStart - endLength);
        recordBytes += line.size() + endLength;
        // Broken ends a record as well: the rules start afresh on the next line, just as they do
        // in CsvPieceReader.
        if (rules.feed(line, {}) != CsvRules::LineEnd::Open) {
            rules.start(nullptr);
            recordStart = piece.text.size();
            recordFirstLine = line_ + 1;
            recordBytes = 0;
            if (piece.text.size() >= pieceBytes) {
                break;
            }
        }
    }
    piece.bytesRead = bytesRead_;
    return !piece.text.empty() || piece.droppedFirstLine != 0;
}

// line_ is the last line read, so it starts one short: with firstLine 12, a first record of two
// lines gets 12 and 13.
CsvPieceReader::CsvPieceReader(const CsvPiece& piece) : piece_(piece), line_(piece.firstLine - 1) {}

// Reads the next record, good or bad; false means the piece is used up. A record with an error has
// no fields.
bool CsvPieceReader::next(CsvRecord& record) {
    const std::string& text = piece_.text;
    if (position_ < text.size()) {
        rules_.start(&record);
        record.firstLine = line_ + 1;
        record.error.clear();
        record.runsToEnd = false;
        while (position_ < text.size()) {
            const std::string_view rest(text.data() + position_, text.size() - position_);
            const std::string_view line = rest.substr(0, LineLength(rest));
            // Every line has an end: "\n", "\r\n" or "\r".
            const std::size_t endLength =
                line.size() + 1 < rest.size() && rest.compare(line.size(), 2, "\r\n") == 0 ? 2 : 1;
            position_ += line.size() + endLength;
            ++line_;
            const CsvRules::LineEnd lineEnd =
                rules_.feed(line, rest.substr(line.size(), endLength));
            if (lineEnd == CsvRules::LineEnd::Open) {
                continue;
            }
            record.lastLine = line_;
            if (lineEnd == CsvRules::LineEnd::Broken) {
                record.fields.clear();
                record.error = std::string("malformed quoting: ") + rules_.brokenReason();
            }
            // A line holding only `""` has one empty field, so it does not count as an empty line
            // here.
            record.emptyLine = record.error.empty() && record.fields.empty();
            return true;
        }
        // The text ended inside a quoted field: only at the end of the input, as the splitter
        // cuts pieces where records end.
        const std::size_t lines = line_ - record.firstLine + 1;
        record.fields.clear();
        record.lastLine = line_;
        record.emptyLine = false;
        record.runsToEnd = true;
        record.error = "a quoted field opens here and is never closed: the " +
                       std::to_string(lines) + (lines == 1 ? " line" : " lines") +
                       " from here to the end could not be read";
        return true;
    }
    // Comes after the text's records because the dropped lines follow them in the input. The flag
    // limits this to one report, so the next call returns false.
    if (piece_.droppedFirstLine != 0 && !droppedReported_) {
        droppedReported_ = true;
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

}  // namespace miraveltoken::cli
