// `miraveltoken batch`: CSV rows in, the same rows with a token column out, in order.
#include "batch_command.h"

#include <miraveltoken/expiry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "csv_reader.h"
#include "exit_codes.h"
#include "message_text.h"
#include "output_file.h"
#include "progress_bar.h"
#include "take_turns.h"
#include "time_text.h"
#include "token_report.h"
#include "token_request.h"

namespace miraveltoken::cli {
namespace {

// The columns a header may name: an identifier, type or method text, an expiry, or the key.
struct Column {
    std::string_view name;
    std::string_view FieldTexts::*text;  // null but for text columns
    std::uint32_t (*parseExpiry)(std::string_view, const std::string&);  // null but for expiries
};
const Column kColumns[] = {
    {NameOf(Field::Type), &FieldTexts::type, nullptr},
    {NameOf(Field::ProductId), &FieldTexts::productId, nullptr},
    {NameOf(Field::DeviceName), &FieldTexts::deviceName, nullptr},
    {NameOf(Field::UserId), &FieldTexts::userId, nullptr},
    {NameOf(Field::ProjectId), &FieldTexts::projectId, nullptr},
    {NameOf(Field::GroupId), &FieldTexts::groupId, nullptr},
    {NameOf(Field::Key), nullptr, nullptr},
    {NameOf(Field::Method), &FieldTexts::method, nullptr},
    {"expires", nullptr, &ParseExpires},
    {NameOf(Field::Expiry), nullptr, &ParseEt},
};

std::string ColumnNames() {
    std::string names;
    for (const Column& column : kColumns) {
        names += (names.empty() ? "" : ", ") + std::string(column.name);
    }
    return names;
}

// Whether a CSV field must be quoted: it holds a comma, quote or line end.
bool NeedsCsvQuotes(std::string_view text) {
    // All four lie below 64: a mask and no branch a byte, as this runs over every cell.
    constexpr std::uint64_t kSpecial =
        (1ull << ',') | (1ull << '"') | (1ull << '\r') | (1ull << '\n');
    std::uint64_t found = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        found |= (kSpecial >> (byte & 63)) & static_cast<std::uint64_t>(byte < 64);
    }
    return found != 0;
}

// Appends one CSV field as RFC 4180 writes it: in quotes, with its quotes doubled, when it needs
// them.
void AppendCsvField(std::string& out, std::string_view text) {
    if (!NeedsCsvQuotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos;
         quote = text.find('"')) {
        out.append(text.substr(0, quote + 1)).append(1, '"');
        text.remove_prefix(quote + 1);
    }
    out.append(text).append(1, '"');
}

// The header: the columns the program reads, and any others, which it passes through.
struct Header {
    std::vector<const Column*> columns;  // in input order; null for a column passed through
    std::vector<std::string> names;      // as the header writes them, trimmed
    std::size_t trailingEmpty = 0;       // empty cells after the last name: no columns at all
    std::optional<std::size_t> keyIndex;
};

// Header names are matched as a person reads them: without case or the spaces around them.
bool SameName(std::string_view written, std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return written.size() == name.size() &&
           std::equal(written.begin(), written.end(), name.begin(),
                      [&lower](char a, char b) { return lower(a) == lower(b); });
}

Header ReadHeader(const CsvRecord& record) {
    const std::string where = "header (line " + std::to_string(record.firstLine) + ")";
    if (!record.error.empty()) {
        throw BadInput(where + ": " + record.error);
    }
    if (record.emptyLine) {
        throw BadInput(where + ": the first line must name the columns, such as " + ColumnNames());
    }
    Header header;
    std::size_t width = record.fields.size();
    while (width > 0 && TrimText(record.fields[width - 1]).empty()) {
        --width;
    }
    header.trailingEmpty = record.fields.size() - width;
    for (std::size_t i = 0; i < width; ++i) {
        const std::string_view name = TrimText(record.fields[i]);
        if (name.empty()) {
            throw BadInput(where + ": column " + std::to_string(i + 1) + " has no name");
        }
        for (const std::string& earlier : header.names) {
            if (SameName(earlier, name)) {
                throw BadInput(where + ": column " + Quoted(name) + " appears twice");
            }
        }
        const auto* column =
            std::find_if(std::begin(kColumns), std::end(kColumns),
                         [name](const Column& c) { return SameName(name, c.name); });
        if (column == std::end(kColumns)) {
            column = nullptr;
        } else if (column->text == nullptr && column->parseExpiry == nullptr) {
            header.keyIndex = i;
        }
        header.columns.push_back(column);
        header.names.emplace_back(name);
    }
    if (std::all_of(header.columns.begin(), header.columns.end(),
                    [](const Column* column) { return column == nullptr; })) {
        throw BadInput(where + ": no column the program reads; name one of " + ColumnNames() +
                       " (the others are passed through)");
    }
    return header;
}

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
};

// What every row shares, fixed before the first: read by all jobs at once.
struct Plan {
    Header header;
    FieldTexts defaults;
    std::optional<std::uint32_t> defaultEt;
    std::string defaultEtError;  // why the options give no expiry, for the rows that need one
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

    void write(Chunk& chunk) {
        chunk.output.clear();
        chunk.messages.clear();
        chunk.rows = 0;
        chunk.failed = 0;
        chunk.unread.clear();
        chunk.expired = 0;
        chunk.firstExpiredLine = 0;
        CsvPieceReader reader(chunk.piece);
        while (reader.next(record_)) {
            writeRow(record_, chunk);
        }
    }

  private:
    void writeRow(const CsvRecord& record, Chunk& chunk) {
        const auto onLine = [&record](const std::string& message) {
            return "line " + std::to_string(record.firstLine) + ": " + message;
        };
        if (record.emptyLine) {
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
                writeJson(record, &request, "", chunk.output);
            } else {
                writeCells(record, chunk.output);
                writeToken(request, chunk.output);
                chunk.output += plan_.lineEnd;
            }
            // Expired by the time anyone can use it.
            if (HasExpired(request.et, plan_.now + 1) && chunk.expired++ == 0) {
                chunk.firstExpiredLine = record.firstLine;
            }
        } catch (const CommandError& e) {
            chunk.failed += rows;
            const std::string error = WithoutKeys(e.what(), keyCell(record));
            chunk.messages.push_back(onLine(error));
            chunk.output.resize(rowStart);
            if (plan_.json) {
                writeJson(record, nullptr, error, chunk.output);
            } else {
                writeCells(record, chunk.output);
                chunk.output += plan_.lineEnd;
            }
        }
    }

    // A row whose cells do not line up with the header keeps its place with empty cells:
    // copying them would put one column's value, perhaps a key, under another's name. Cells
    // past the header's width, where it ends in empty names, must be empty too.
    bool cellsLineUp(const CsvRecord& record) const {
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
    std::string_view keyCell(const CsvRecord& record) const {
        const std::optional<std::size_t> index = plan_.header.keyIndex;
        return index && *index < record.fields.size() ? TrimText(record.fields[*index])
                                                      : std::string_view();
    }

    // Whether a cell is a key this row may be signed with, which no output may show.
    bool isKey(const CsvRecord& record, std::string_view cell) const {
        cell = TrimText(cell);
        return !cell.empty() && (cell == plan_.commonKeyText || cell == keyCell(record));
    }

    // The cell of column i as the output shows it: empty for a row that does not line up and
    // for a key.
    std::string_view shownCell(const CsvRecord& record, std::size_t i) const {
        if (!cellsLineUp(record) || isKey(record, record.fields[i])) {
            return {};
        }
        return record.fields[i];
    }

    // The row's cells but the key, each followed by a comma.
    void writeCells(const CsvRecord& record, std::string& out) const {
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

    void writeToken(const Request& request, std::string& out) const {
        const std::size_t start = out.size();
        std::size_t length = 0;
        out.resize(start + kTokenRoom);
        Refusal refusal =
            WriteSignedToken(request, *key_, out.data() + start, out.size() - start, &length);
        if (refusal.status == Status::BufferTooSmall) {
            out.resize(start + length + 1);
            refusal = WriteSignedToken(request, *key_, out.data() + start, length + 1, &length);
        }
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

    void writeJson(const CsvRecord& record, const Request* request, const std::string& error,
                   std::string& out) const {
        nlohmann::json row = nlohmann::json::object();
        std::size_t name = 0;
        for (std::size_t i = 0; i < plan_.header.columns.size(); ++i) {
            if (i != plan_.header.keyIndex) {
                row[plan_.names[name++]] = shownCell(record, i);
            }
        }
        nlohmann::json json;
        if (request != nullptr) {
            const Token token = MakeTokenOrThrow(*request, *key_, FieldNaming::Column);
            const TokenFields fields{std::string(token.version), token.res,
                                     std::to_string(token.et),
                                     std::string(InfoOf(token.method).name), token.signature};
            json = TokenJson(token.text, &fields, plan_.now);
        } else {
            json = TokenJson("", nullptr, plan_.now);
            json["token"] = nullptr;
        }
        json["line"] = record.firstLine;
        json["row"] = row;
        json["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
        out += json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += '\n';
    }

    // The row's request, with key_ and keyText_ set to its key; throws CommandError.
    Request requestOf(const CsvRecord& record) {
        if (!record.error.empty()) {
            throw BadInput(record.error);
        }
        const Header& header = plan_.header;
        if (!cellsLineUp(record)) {
            throw BadInput("the row has " + std::to_string(record.fields.size()) +
                           " fields; the header names " + std::to_string(header.columns.size()));
        }
        useKey(keyCell(record));
        // An empty cell, in any column, stands for the value of the option of its name, or the
        // default; so does an empty expiry cell for whichever expiry option gave one.
        FieldTexts texts = plan_.defaults;
        const Column* expiryColumn = nullptr;
        std::string_view expiryCell;
        for (std::size_t i = 0; i < header.columns.size(); ++i) {
            const Column* column = header.columns[i];
            const std::string_view cell = TrimText(record.fields[i]);
            if (column == nullptr) {
                if (isKey(record, cell)) {
                    throw BadInput(header.names[i] +
                                   ": holds the key, which the output would show; the key belongs "
                                   "in the key column, --key-file or " +
                                   std::string(kKeyEnvironmentVariable));
                }
            } else if (cell.empty()) {
                continue;
            } else if (column->text != nullptr) {
                texts.*column->text = cell;
            } else if (column->parseExpiry != nullptr) {
                if (expiryColumn != nullptr) {
                    throw BadInput(std::string(expiryColumn->name) + " and " +
                                   std::string(column->name) +
                                   " both give an expiry: give one of them in a row");
                }
                expiryColumn = column;
                expiryCell = cell;
            }
        }
        Request request = ToRequest(texts, 0, keyText_, FieldNaming::Column);
        if (expiryColumn != nullptr) {
            request.et = expiryColumn->parseExpiry(expiryCell, std::string(expiryColumn->name));
        } else if (plan_.defaultEt) {
            request.et = *plan_.defaultEt;
        } else {
            throw BadInput(plan_.defaultEtError);
        }
        return request;
    }

    // The row's key cell when it has one, else the common key; prepared once for a run of rows
    // that share it.
    void useKey(std::string_view cell) {
        if (cell.empty()) {
            if (plan_.commonKey == nullptr) {
                throw BadInput("key: empty, and no key was given with --key, --key-file or " +
                               std::string(kKeyEnvironmentVariable));
            }
            key_ = plan_.commonKey;
            keyText_ = plan_.commonKeyText;
            return;
        }
        if (!rowKey_.ready() || cell != rowKeyText_) {
            rowKeyText_.clear();
            CheckUsableKey(cell, "key");
            rowKey_.prepare(cell);
            rowKeyText_ = cell;
        }
        key_ = &rowKey_;
        keyText_ = rowKeyText_;
    }

    // Room for any token: res escaped at most triples the string to sign.
    static constexpr std::size_t kTokenRoom = 256;

    const Plan& plan_;
    CsvRecord record_;  // reused, row after row
    PreparedKey rowKey_;
    std::string rowKeyText_;
    const PreparedKey* key_ = nullptr;
    std::string_view keyText_;
};

// More threads than this would only cost memory.
constexpr std::size_t kMaxJobs = 256;

// The processors this process may run on.
std::size_t AvailableCores() {
#ifdef __linux__
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// The input's size when it is a regular file, for the progress bar; 0 for no bar: standard
// input, stderr no terminal, or the rows going to the same terminal.
std::size_t ProgressTotal(const std::string& path, bool toFile) {
    std::error_code error;
    if (path == "-" || !ProgressBar::StderrIsTerminal() ||
        (!toFile && ProgressBar::StdoutIsTerminal())) {
        return 0;
    }
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

BatchCommand::BatchCommand(CLI::App& app)
    : Command(app, "batch", "Compute a token for every row of a CSV file") {
    subcommand_->add_option("input", input_, "CSV file with a header row ('-' or none: stdin)");
    subcommand_->add_option(
        "--output,-o", output_,
        "Write the rows to this file, not stdout; it is replaced only when the run completes");
    subcommand_
        ->add_option("--format", format_,
                     "csv: the rows with a token column; jsonl: a "
                     "JSON object a line, as compute --json prints")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->capture_default_str();
    subcommand_->add_flag(
        "--crlf", crlf_,
        "End output lines with CR LF, as some Windows programs want (default: LF)");
    jobs_ = std::min(AvailableCores(), kMaxJobs);
    subcommand_
        ->add_option("--jobs,-j", jobs_,
                     "Sign on this many threads (default: the processors this process may use, " +
                         std::to_string(jobs_) + " here); the output is the same, in input order")
        ->check(CLI::Range(std::size_t{1}, kMaxJobs));
    AddRequestOptions(*subcommand_, defaults_);
    keySource_.addOptions(*subcommand_);
    subcommand_->footer(
        "The header names the columns the program reads: " + ColumnNames() +
        " (in any case);\n"
        "other columns are passed through. An empty cell, or a missing column, takes the value of\n"
        "the option of its name (--type, --device-name, --expires…), else compute's default; an\n"
        "empty key cell takes the key given with --key, --key-file or MIRAVELTOKEN_KEY.\n"
        "Output: the input columns but the key, and a token column, one row per input row in\n"
        "input order (or, with --format jsonl, one JSON object a line with line, row and error).\n"
        "A row that gets no token is reported on stderr with its line number, keeps its place\n"
        "with an empty token, and the run exits 2 at the end. Blank lines are reported and\n"
        "skipped.\n\n"
        "Examples:\n"
        "  miraveltoken batch devices.csv --key-file product.key > tokens.csv\n"
        "  miraveltoken batch devices.csv --method sha256 --expires-in 90d -o tokens.csv\n"
        "  printf 'device_name,key\\nd-01,%s\\n' \"$KEY\" | miraveltoken batch");
}

int BatchCommand::run(std::ostream& out) {
    if (input_ == "-") {
        keySource_.refuseStdinBeside("the CSV input");
    }
    if (!output_.empty()) {
        RefuseOutputOverInput(input_, output_);
    }
    Plan plan;
    PreparedKey commonKey;
    std::string commonKeyText;
    if (const std::optional<KeySource::Key> given = keySource_.resolveIfGiven()) {
        CheckUsableKey(given->text, "key from " + given->origin);
        commonKeyText = given->text;
        commonKey.prepare(commonKeyText);
        plan.commonKey = &commonKey;
        plan.commonKeyText = commonKeyText;
    }
    std::ifstream file;
    if (input_ != "-") {
        const std::filesystem::path path = std::filesystem::u8path(input_);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            throw BadInput(ShownArgument(input_) + ": is a directory, not a CSV file");
        }
        file.open(path, std::ios::binary);
        if (!file) {
            throw BadInput(ShownArgument(input_) + ": cannot be opened: " + std::strerror(errno));
        }
    }
    std::istream& in = input_ == "-" ? std::cin : file;
    CsvSplitter splitter(in);
    CsvPiece headerPiece;
    CsvRecord record;
    if (!splitter.next(headerPiece, 1) || !CsvPieceReader(headerPiece).next(record)) {
        throw BadInput(ShownArgument(input_) +
                       ": empty; the first line must name the columns, such as " + ColumnNames());
    }
    plan.header = ReadHeader(record);
    if (!plan.header.keyIndex && !plan.commonKey) {
        throw BadInput(KeySource::NoKeyMessage("add a key column, or give --key, --key-file or " +
                                               std::string(kKeyEnvironmentVariable)));
    }
    plan.defaults = TextsOf(defaults_);
    try {
        plan.defaultEt = ExpiryOf(defaults_, FieldNaming::Option);
    } catch (const CommandError& e) {
        plan.defaultEtError = e.what();
    }
    plan.json = format_ == "jsonl";
    plan.lineEnd = crlf_ ? "\r\n" : "\n";
    plan.now = SecondsNow();
    for (std::size_t i = 0; i < plan.header.columns.size(); ++i) {
        if (i != plan.header.keyIndex) {
            plan.names.push_back(plan.header.names[i]);
        }
    }

    std::optional<ReplacingOutput> outputFile;
    if (!output_.empty()) {
        outputFile.emplace(output_);
    }
    std::ostream& sink = outputFile ? outputFile->stream() : out;
    if (!plan.json) {
        std::string header;
        for (const std::string& name : plan.names) {
            AppendCsvField(header, name);
            header += ',';
        }
        header += "token";
        header += plan.lineEnd;
        sink << header;
    }

    std::vector<std::unique_ptr<RowWriter>> writers;
    for (std::size_t i = 0; i < jobs_; ++i) {
        writers.push_back(std::make_unique<RowWriter>(plan));
    }
    // A bar on the terminal that also shows the rows would be drawn over them.
    ProgressBar progress(ProgressTotal(input_, outputFile.has_value()));
    std::size_t count = 0;
    std::size_t failed = 0;
    std::string unread;
    std::size_t expired = 0;
    std::size_t firstExpiredLine = 0;
    TakeTurns<Chunk>(
        jobs_, [&splitter](Chunk& chunk) { return splitter.next(chunk.piece, Chunk::kPieceBytes); },
        [&writers](Chunk& chunk, std::size_t job) { writers[job]->write(chunk); },
        [&](Chunk& chunk) {
            for (const std::string& message : chunk.messages) {
                progress.message("miraveltoken: " + message);
            }
            sink.write(chunk.output.data(), static_cast<std::streamsize>(chunk.output.size()));
            if (!sink) {
                CheckOutput(sink);  // stops the run at once: no more work for output that is lost
            }
            count += chunk.rows;
            failed += chunk.failed;
            for (const std::string& lines : chunk.unread) {
                unread += (unread.empty() ? "" : ", ") + lines;
            }
            if (chunk.expired > 0 && expired == 0) {
                firstExpiredLine = chunk.firstExpiredLine;
            }
            expired += chunk.expired;
            progress.update(chunk.piece.bytesRead, count);
        });
    if (outputFile) {
        outputFile->commit();
    } else {
        CheckOutput(sink);
    }
    progress.finish();
    if (expired > 0) {
        std::cerr << "miraveltoken: warning: " << expired << (expired == 1 ? " token" : " tokens")
                  << " had already expired when made (the first on line " << firstExpiredLine
                  << ")\n";
    }
    if (failed > 0) {
        std::cerr << "miraveltoken: " << failed << " of " << count << " rows got no token";
        if (!unread.empty()) {
            std::cerr << " (lines " << unread << " could not be read, and count a row each)";
        }
        std::cerr << '\n';
        return kExitBadInput;
    }
    return kExitOk;
}

}  // namespace miraveltoken::cli
