// The columns of batch's CSV input: those the program reads, how a header names them, and what
// a header must give before any row is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_reader.h"
#include "token_request.h"

namespace miraveltoken::cli {

// A column the program reads: an identifier, type or method text, an expiry, or the key.
struct Column {
    std::string_view name;
    std::string_view FieldTexts::*text;  // null but for text columns
    std::uint32_t (*parseExpiry)(std::string_view, const std::string&);  // null but for expiries
    bool isKey() const { return text == nullptr && parseExpiry == nullptr; }
};

// "type, product_id, …": the columns the program reads, for messages.
std::string ColumnNames();

// The header: the columns the program reads, and any others, which it passes through.
struct Header {
    std::vector<const Column*> columns;  // in input order; null for a column passed through
    std::vector<std::string> names;      // as the header writes them, trimmed
    std::size_t trailingEmpty = 0;       // empty cells after the last name: no columns at all
    std::optional<std::size_t> keyIndex;
    std::size_t line = 1;

    bool has(std::string_view columnName) const;
};

// Reads the header record. Names are matched as a person reads them: without case, the spaces
// around them, or the difference between a space, "-" and "_" between words ("Device Name",
// device-name and DEVICE_NAME are device_name). Throws CommandError.
Header ReadHeader(const CsvRecord& record);

// Throws CommandError, naming the missing columns and the header's names, when the rows of the
// type that the options give could never have an identifier it signs: no column and no option
// give it. Rows that name their own type are checked one by one.
void CheckHeaderGivesIdentifiers(const Header& header, const RequestText& options);

}  // namespace miraveltoken::cli
