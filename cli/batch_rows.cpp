// batch's rows: a row's request from its cells and the options, its key, and its output line.
#include "batch_rows.h"

#include <algorithm>

#include <miraveltoken/expiry.h>

#include "csv_writer.h"
#include "exit_codes.h"
#include "message_text.h"
#include "token_report.h"

namespace miraveltoken::cli {
namespace {

bool IsEmptyRow(const CsvRecord& record) {
    return std::all_of(record.fields.begin(), record.fields.end(),
                       [](const std::string& cell) { return TrimText(cell).empty(); });
}

}  // namespace

void RowWriter::write(Chunk& chunk) {
    chunk.output.clear();
    chunk.messages.clear();
    chunk.rows = 0;
    chunk.failed = 0;
    chunk.unread.clear();
    chunk.expired = 0;
    chunk.firstExpiredLine = 0;
    chunk.shortKeys = 0;
    chunk.firstShortKeyLine = 0;
    CsvPieceReader reader(chunk.piece);
    while (reader.next(record_)) {
        writeRow(record_, chunk);
    }
}

void RowWriter::writeRow(const CsvRecord& record, Chunk& chunk) {
    const auto onLine = [&record](const std::string& message) {
        return "line " + std::to_string(record.firstLine) + ": " + message;
    };
    // What spreadsheets append: rows of empty cells, read as the blank lines they look like.
    if (record.emptyLine || (record.error.empty() && IsEmptyRow(record))) {
        chunk.messages.push_back(onLine("blank line skipped"));
        return;
    }
    // Every line of a stretch that could not be read may have been a device of its own.
    const std::size_t rows = record.runsToEnd ? record.lastLine - record.firstLine + 1 : 1;
    chunk.rows += rows;
    if (record.runsToEnd) {
        chunk.unread.push_back(std::to_string(record.firstLine) + "-" +
                               std::to_string(record.lastLine));
    }
    const std::size_t rowStart = chunk.output.size();
    try {
        const Request request = requestOf(record);
        if (plan_.json) {
            writeJson(record, &request, nullptr, chunk.output);
        } else {
            writeCells(record, chunk.output);
            writeToken(request, chunk.output);
            chunk.output += plan_.lineEnd;
        }
        // Expired by the time anyone can use it.
        if (HasExpired(request.et, plan_.now + 1) && chunk.expired++ == 0) {
            chunk.firstExpiredLine = record.firstLine;
        }
        if (key_ == &rowKey_ && rowKeyShort_ && chunk.shortKeys++ == 0) {
            chunk.firstShortKeyLine = record.firstLine;
        }
    } catch (const CommandError& e) {
        chunk.failed += rows;
        const std::string error = WithoutKeys(e.what(), keyCell(record));
        chunk.messages.push_back(onLine(error));
        chunk.output.resize(rowStart);
        if (plan_.json) {
            writeJson(record, nullptr, ErrorJson(e, keyCell(record)), chunk.output);
        } else {
            writeCells(record, chunk.output);
            chunk.output += plan_.lineEnd;
        }
    }
}

// A row whose cells do not line up with the header keeps its place with empty cells:
// copying them would put one column's value, perhaps a key, under another's name. Cells
// past the header's width, where it ends in empty names, must be empty too.
bool RowWriter::cellsLineUp(const CsvRecord& record) const {
    const std::size_t width = plan_.header.columns.size();
    const std::size_t count = record.fields.size();
    if (count < width || count > width + plan_.header.trailingEmpty) {
        return false;
    }
    return std::all_of(record.fields.begin() + static_cast<std::ptrdiff_t>(width),
                       record.fields.end(),
                       [](const std::string& cell) { return TrimText(cell).empty(); });
}

// The row's own key cell, trimmed; empty when it has none.
std::string_view RowWriter::keyCell(const CsvRecord& record) const {
    const std::optional<std::size_t> index = plan_.header.keyIndex;
    return index && *index < record.fields.size() ? TrimText(record.fields[*index])
                                                  : std::string_view();
}

// Whether a cell is a key this row may be signed with, which no output may show.
bool RowWriter::isKey(const CsvRecord& record, std::string_view cell) const {
    cell = TrimText(cell);
    return !cell.empty() && (cell == plan_.commonKeyText || cell == keyCell(record));
}

// The cell of column i as the output shows it: empty for a row that does not line up and
// for a key.
std::string_view RowWriter::shownCell(const CsvRecord& record, std::size_t i) const {
    if (!cellsLineUp(record) || isKey(record, record.fields[i])) {
        return {};
    }
    return record.fields[i];
}

// The row's cells but the key, each followed by a comma.
void RowWriter::writeCells(const CsvRecord& record, std::string& out) const {
    for (std::size_t i = 0; i < plan_.header.columns.size(); ++i) {
        if (i != plan_.header.keyIndex) {
            if (record.plain) {
                out += shownCell(record, i);  // read from a line without quotes: none needed
            } else {
                AppendCsvField(out, shownCell(record, i));
            }
            out += ',';
        }
    }
}

void RowWriter::writeToken(const Request& request, std::string& out) const {
    const std::size_t start = out.size();
    std::size_t length = 0;
    // Room for any token, then signed in place: no copy of the token.
    out.resize(start + kMaxTokenLength + 1);
    const Refusal refusal =
        WriteSignedToken(request, *key_, out.data() + start, out.size() - start, &length);
    if (!refusal.ok()) {
        ThrowRefusal(refusal, FieldNaming::Column);
    }
    out.resize(start + length);
    // Identifiers may hold commas and quotes, which the token does not escape; nothing else
    // in it can.
    const AppTypeInfo& type = InfoOf(request.type);
    if (NeedsCsvQuotes(IdentifierOf(request, type.first)) ||
        NeedsCsvQuotes(IdentifierOf(request, type.second))) {
        const std::string token = out.substr(start);
        out.resize(start);
        AppendCsvField(out, token);
    }
}

void RowWriter::writeJson(const CsvRecord& record, const Request* request,
                          const nlohmann::json& error, std::string& out) const {
    nlohmann::json row = nlohmann::json::object();
    std::size_t name = 0;
    for (std::size_t i = 0; i < plan_.header.columns.size(); ++i) {
        if (i != plan_.header.keyIndex) {
            row[plan_.names[name++]] = shownCell(record, i);
        }
    }
    nlohmann::json json;
    if (request != nullptr) {
        json = TokenJson(MakeTokenOrThrow(*request, *key_, FieldNaming::Column), plan_.now);
    } else {
        json = TokenJson("", nullptr, plan_.now);
        json["token"] = nullptr;
    }
    json["line"] = record.firstLine;
    json["row"] = row;
    json["error"] = error;
    out += json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
}

// The row's request, with key_ and keyText_ set to its key; throws CommandError.
Request RowWriter::requestOf(const CsvRecord& record) {
    if (!record.error.empty()) {
        throw BadInput(record.error);
    }
    const Header& header = plan_.header;
    if (!cellsLineUp(record)) {
        const std::size_t count = record.fields.size();
        throw BadInput("the row has " + std::to_string(count) +
                       (count == 1 ? " field" : " fields") + "; the header names " +
                       std::to_string(header.columns.size()));
    }
    useKey(keyCell(record));
    // An empty cell, in any column, stands for the value of the option of its name, or the
    // default type, method or expiry; so does an empty expiry cell for whichever expiry option
    // gave one. An identifier has no default: blank in the cell and the option, the row is
    // refused.
    FieldTexts texts = plan_.options;
    const Column* expiryColumn = nullptr;
    std::string_view expiryCell;
    for (std::size_t i = 0; i < header.columns.size(); ++i) {
        const Column* column = header.columns[i];
        const std::string_view cell = TrimText(record.fields[i]);
        if (column == nullptr) {
            if (isKey(record, cell)) {
                throw CommandError(kExitBadInput,
                                   header.names[i] +
                                       ": holds the key, which the output would show; the key "
                                       "belongs in the key column, --key-file or " +
                                       std::string(kKeyEnvironmentVariable),
                                   ProblemCode::IdentifierIsKey, header.names[i]);
            }
        } else if (cell.empty()) {
            continue;
        } else if (column->text != nullptr) {
            texts.*column->text = cell;
        } else if (column->parseExpiry != nullptr) {
            if (expiryColumn != nullptr) {
                throw CommandError(kExitBadInput,
                                   std::string(expiryColumn->name) + " and " +
                                       std::string(column->name) +
                                       " both give an expiry: give one of them in a row",
                                   ProblemCode::ExpiryTwice, std::string(column->name));
            }
            expiryColumn = column;
            expiryCell = cell;
        }
    }
    Request request = ToRequest(texts, 0, keyText_, FieldNaming::Column);
    if (expiryColumn != nullptr) {
        request.et = expiryColumn->parseExpiry(expiryCell, std::string(expiryColumn->name));
    } else if (plan_.optionsEt) {
        request.et = *plan_.optionsEt;
    } else {
        throw BadInput(plan_.optionsEtError);
    }
    return request;
}

// The row's key cell when it has one, else the common key; prepared once for a run of rows
// that share it.
void RowWriter::useKey(std::string_view cell) {
    if (cell.empty()) {
        if (plan_.commonKey == nullptr) {
            throw CommandError(kExitBadInput,
                               "key: empty, and no key was given with --key, --key-file or " +
                                   std::string(kKeyEnvironmentVariable),
                               ProblemCode::EmptyKey, std::string(NameOf(Field::Key)));
        }
        key_ = plan_.commonKey;
        keyText_ = plan_.commonKeyText;
        return;
    }
    if (!rowKey_.ready() || cell != rowKeyText_) {
        rowKeyText_.clear();
        PrepareUsableKey(rowKey_, cell, "key");
        rowKeyText_ = cell;
        rowKeyShort_ = IsShortKey(cell);
    }
    key_ = &rowKey_;
    keyText_ = rowKeyText_;
}

}  // namespace miraveltoken::cli
