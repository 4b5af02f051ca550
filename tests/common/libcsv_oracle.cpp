// libcsv as an oracle for the CSV reader.
#include "libcsv_oracle.h"

#include <csv.h>

#include <string>

namespace miraveltoken::test {
namespace {

// Feeds CSV text to libcsv and turns its callbacks into CsvRecords that the reader's own can be
// compared with. LibcsvRecords hands over one line at a time; OnField gathers fields and
// OnRecordEnd closes the record, both through a shared Reading. There, line is the last line fed
// and firstLine the line on which the open record began. SameRecords compares two readings once
// WithNewlines has evened out their line ends.
struct Reading {
    std::vector<cli::CsvRecord> records;
    cli::CsvRecord current;
    std::size_t line = 0;
    std::size_t firstLine = 1;
};

void OnField(void* data, std::size_t length, void* reading) {
    static_cast<Reading*>(reading)->current.fields.emplace_back(static_cast<const char*>(data),
                                                                length);
}

void OnRecordEnd(int /*terminator*/, void* self) {
    auto& reading = *static_cast<Reading*>(self);
    reading.current.firstLine = reading.firstLine;
    reading.current.lastLine = reading.line;
    // With CSV_REPALL_NL libcsv also ends a record at a blank line, without having reported a
    // field.
    reading.current.emptyLine = reading.current.fields.empty();
    reading.records.push_back(reading.current);
    reading.current = {};
    reading.firstLine = reading.line + 1;
}

void AddError(Reading& reading, bool runsToEnd) {
    cli::CsvRecord error;
    error.firstLine = reading.firstLine;
    error.lastLine = reading.line;
    error.error = "error";
    error.runsToEnd = runsToEnd;
    reading.records.push_back(error);
    reading.current = {};
    reading.firstLine = reading.line + 1;
}

}  // namespace

std::vector<cli::CsvRecord> LibcsvRecords(std::string_view text) {
    // CSV_STRICT refuses misplaced quotes, CSV_STRICT_FINI refuses a quoted field still open at
    // the end, and CSV_REPALL_NL reports blank lines, which would otherwise vanish.
    constexpr unsigned char kOptions = CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL;
    Reading reading;
    csv_parser parser;
    csv_init(&parser, kOptions);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        std::string line(text.substr(at, end - at));
        // Steps over "\r\n" as one line end. A last line without an end steps past the size, which
        // stops the loop.
        at = end + (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
                            text[end + 1] == '\n'
                        ? 2
                        : 1);
        ++reading.line;
        if (reading.line == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) {
            line.erase(0, 3);  // a byte-order mark: the line is there, if empty
        }
        line += '\n';
        // A count short of the line's size means an error. The fields so far are dropped and a new
        // parser starts on the next line, free of the old quoting state.
        if (csv_parse(&parser, line.data(), line.size(), OnField, OnRecordEnd, &reading) !=
            line.size()) {
            AddError(reading, false);
            csv_free(&parser);
            csv_init(&parser, kOptions);
        }
    }
    if (csv_fini(&parser, OnField, OnRecordEnd, &reading) != 0) {
        AddError(reading, true);
    }
    csv_free(&parser);
    return reading.records;
}

namespace {

// The fields with every line end inside them as "\n": the oracle is fed lines with "\n" ends,
// while the reader keeps a quoted field's line ends as they were written.
std::vector<std::string> WithNewlines(std::vector<std::string> fields) {
    for (std::string& field : fields) {
        std::string plain;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\r') {
                plain += '\n';
                // Adds 1 when "\n" follows, so "\r\n" becomes one "\n" and not two.
                i += i + 1 < field.size() && field[i + 1] == '\n';
            } else {
                plain += field[i];
            }
        }
        field = plain;
    }
    return fields;
}

}  // namespace

bool SameRecords(const std::vector<cli::CsvRecord>& a, const std::vector<cli::CsvRecord>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Errors are compared by presence only, since the oracle has no wording of its own.
        if (WithNewlines(a[i].fields) != WithNewlines(b[i].fields) ||
            a[i].firstLine != b[i].firstLine || a[i].lastLine != b[i].lastLine ||
            a[i].emptyLine != b[i].emptyLine || a[i].error.empty() != b[i].error.empty() ||
            a[i].runsToEnd != b[i].runsToEnd) {
            return false;
        }
    }
    return true;
}

}  // namespace miraveltoken::test
