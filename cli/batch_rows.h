// batch's rows: each row's checks, its request and key, and its output line, on one job's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/token.h>
#include <nlohmann/json.hpp>

#include "batch_columns.h"
#include "csv_reader.h"

namespace miraveltoken::cli {

// A piece of the input and what a job made of it.
struct Chunk {
    // Text enough that a piece's parsing and signing far outweigh passing it between threads
    // (measured: smaller pieces scale worse on two cores), and little enough that a short file
    // takes nearly the memory of a long one.
    static constexpr std::size_t kPieceBytes = 128 * 1024;
    CsvPiece piece;
    std::string output;
    std::vector<std::string> messages;  // for stderr, in row order
    std::size_t rows = 0;
    std::size_t failed = 0;
    std::vector<std::string> unread;  // stretches of lines that could not be read: "12-20"
    std::size_t expired = 0;          // tokens already expired when made
    std::size_t firstExpiredLine = 0;
    std::size_t shortKeys = 0;  // rows signed with a key of their own shorter than is safe
    std::size_t firstShortKeyLine = 0;
};

// What every row shares, fixed before the first: read by all jobs at once.
struct Plan {
    Header header;
    FieldTexts options;  // the request options, for blank cells and missing columns
    std::optional<std::uint32_t> optionsEt;
    std::string optionsEtError;  // why the options give no expiry, for the rows that need one
    const PreparedKey* commonKey = nullptr;
    std::string_view commonKeyText;
    bool json = false;
    std::string_view lineEnd = "\n";
    std::int64_t now = 0;            // one moment for every row's expiry report
    std::vector<std::string> names;  // the output's columns but the token
};

// Turns rows into output; one per job, as it keeps the key of the rows last seen. Each on
// cache lines of its own, as it changes with every row.
class alignas(64) RowWriter {
  public:
    explicit RowWriter(const Plan& plan) : plan_(plan) {}

    // Reads the chunk's piece and writes its output, messages and counts.
    void write(Chunk& chunk);

  private:
    void writeRow(const CsvRecord& record, Chunk& chunk);
    bool cellsLineUp(const CsvRecord& record) const;
    std::string_view keyCell(const CsvRecord& record) const;
    bool isKey(const CsvRecord& record, std::string_view cell) const;
    std::string_view shownCell(const CsvRecord& record, std::size_t i) const;
    void writeCells(const CsvRecord& record, std::string& out) const;
    void writeToken(const Request& request, std::string& out) const;
    // error: null, or ErrorJson of the row's refusal.
    void writeJson(const CsvRecord& record, const Request* request, const nlohmann::json& error,
                   std::string& out) const;
    Request requestOf(const CsvRecord& record);
    void useKey(std::string_view cell);

    const Plan& plan_;
    CsvRecord record_;  // reused, row after row
    PreparedKey rowKey_;
    std::string rowKeyText_;
    bool rowKeyShort_ = false;
    const PreparedKey* key_ = nullptr;
    std::string_view keyText_;
};

}  // namespace miraveltoken::cli
