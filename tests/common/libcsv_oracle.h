// The records of CSV text as libcsv (Debian's libcsv-dev) reads them, line by line, as batch
// read CSV before it had a reader of its own: the independent oracle that reader is held to.
#pragma once

#include <string_view>
#include <vector>

#include "csv_reader.h"

namespace miraveltoken::test {

// Lines end in "\n", "\r\n" or "\r", and a byte-order mark at the start of the first is
// skipped. A line that libcsv's strict mode refuses ends its record with an error, and the next
// line starts a new record; a quoted field still open at the end is an error that runs to the
// end. Errors read "error": their wording is the reader's own. No limit to a record's length.
std::vector<cli::CsvRecord> LibcsvRecords(std::string_view text);

// Whether two readings agree: fields, lines, blank lines, and where errors are.
bool SameRecords(const std::vector<cli::CsvRecord>& a, const std::vector<cli::CsvRecord>& b);

}  // namespace miraveltoken::test
