// `miraveltoken batch`: CSV rows in, the same rows with a token column out, in order.
#include "batch_command.h"

#include <csv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "csv_reader.h"
#include "exit_codes.h"
#include "message_text.h"
#include "progress_bar.h"
#include "time_text.h"
#include "token_report.h"
#include "token_request.h"

namespace miraveltoken::cli {
namespace {

// The columns a header may name, and where each goes in a request.
struct Column {
    std::string_view name;
    void (*assign)(RequestText& text, const std::string& cell);  // null for the key column
};
template <std::string RequestText::*member>
void AssignText(RequestText& text, const std::string& cell) {
    text.*member = cell;
}
// An empty expiry cell means the column's absence: the default expiry. A cell stands in for
// whichever expiry option gave the default.
template <std::optional<std::string> RequestText::*member>
void AssignExpiry(RequestText& text, const std::string& cell) {
    if (!TrimText(cell).empty()) {
        text.et.reset();
        text.expires.reset();
        text.expiresIn.reset();
        text.*member = cell;
    }
}
const Column kColumns[] = {
    {NameOf(Field::Type), &AssignText<&RequestText::type>},
    {NameOf(Field::ProductId), &AssignText<&RequestText::productId>},
    {NameOf(Field::DeviceName), &AssignText<&RequestText::deviceName>},
    {NameOf(Field::UserId), &AssignText<&RequestText::userId>},
    {NameOf(Field::ProjectId), &AssignText<&RequestText::projectId>},
    {NameOf(Field::GroupId), &AssignText<&RequestText::groupId>},
    {NameOf(Field::Key), nullptr},
    {NameOf(Field::Method), &AssignText<&RequestText::method>},
    {"expires", &AssignExpiry<&RequestText::expires>},
    {NameOf(Field::Expiry), &AssignExpiry<&RequestText::et>},
};

std::string ColumnNames() {
    std::string names;
    for (const Column& column : kColumns) {
        names += (names.empty() ? "" : ", ") + std::string(column.name);
    }
    return names;
}

// One CSV field as RFC 4180 writes it: quoted by libcsv when it holds a comma, quote or line end.
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted(text.size() * 2 + 2, '\0');
    quoted.resize(csv_write(quoted.data(), quoted.size(), text.data(), text.size()));
    return quoted;
}

class RowWriter {
  public:
    explicit RowWriter(std::ostream& out) : out_(out) {}
    void write(const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            out_ << (i > 0 ? "," : "") << CsvField(fields[i]);
        }
        out_ << "\r\n";
    }

  private:
    std::ostream& out_;
};

struct Header {
    std::vector<const Column*> columns;  // in input order
    std::optional<std::size_t> keyIndex;
};

Header ReadHeader(const CsvRecord& record) {
    const std::string where = "header (line " + std::to_string(record.firstLine) + ")";
    if (!record.error.empty()) {
        throw BadInput(where + ": " + record.error);
    }
    if (record.emptyLine) {
        throw BadInput(where + ": the first line must name the columns: " + ColumnNames());
    }
    Header header;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const std::string& name = record.fields[i];
        if (name.empty()) {
            throw BadInput(where + ": column " + std::to_string(i + 1) + " has no name");
        }
        const auto* column = std::find_if(std::begin(kColumns), std::end(kColumns),
                                          [&name](const Column& c) { return name == c.name; });
        if (column == std::end(kColumns)) {
            throw BadInput(where + ": unknown column " + Quoted(name) + "; columns are " +
                           ColumnNames());
        }
        if (std::find(header.columns.begin(), header.columns.end(), column) !=
            header.columns.end()) {
            throw BadInput(where + ": column " + Quoted(name) + " appears twice");
        }
        if (column->assign == nullptr) {
            header.keyIndex = i;
        }
        header.columns.push_back(column);
    }
    return header;
}

// The token of one data row; throws CommandError with the reason.
Token TokenOfRow(const Header& header, const CsvRecord& record, const RequestText& defaults,
                 const std::optional<std::string>& commonKey) {
    if (!record.error.empty()) {
        throw BadInput(record.error);
    }
    if (record.fields.size() != header.columns.size()) {
        throw BadInput("the row has " + std::to_string(record.fields.size()) +
                       " fields; the header names " + std::to_string(header.columns.size()));
    }
    RequestText text = defaults;
    for (std::size_t i = 0; i < header.columns.size(); ++i) {
        if (header.columns[i]->assign != nullptr) {
            header.columns[i]->assign(text, record.fields[i]);
        }
    }
    std::string_view key = header.keyIndex ? TrimText(record.fields[*header.keyIndex]) : "";
    if (!key.empty()) {
        CheckUsableKey(key, "key");
    } else if (commonKey) {
        key = *commonKey;
    } else {
        throw BadInput("key: empty, and no key was given with --key, --key-file or " +
                       std::string(kKeyEnvironmentVariable));
    }
    return MakeTokenOrThrow(ToRequest(text, key, FieldNaming::Column), FieldNaming::Column);
}

// Where rows go: CSV with a token column, or one JSON object a line.
class RowSink {
  public:
    RowSink(std::ostream& out, bool json, std::vector<std::string> names)
        : out_(out), json_(json), names_(std::move(names)), csv_(out) {
        if (!json_) {
            std::vector<std::string> header = names_;
            header.push_back("token");
            csv_.write(header);
        }
    }

    // cells holds the row's columns but the key, empty when they did not line up.
    void write(std::size_t line, const std::vector<std::string>& cells, const Token* token,
               const std::string& error) {
        if (!json_) {
            std::vector<std::string> fields = cells;
            fields.resize(names_.size());
            fields.push_back(token != nullptr ? token->text : "");
            csv_.write(fields);
            return;
        }
        nlohmann::json row = nlohmann::json::object();
        for (std::size_t i = 0; i < cells.size(); ++i) {
            row[names_[i]] = cells[i];
        }
        nlohmann::json json;
        if (token != nullptr) {
            const TokenFields fields{std::string(token->version), token->res,
                                     std::to_string(token->et),
                                     std::string(InfoOf(token->method).name), token->signature};
            json = TokenJson(token->text, &fields, SecondsNow());
        } else {
            json = TokenJson("", nullptr, SecondsNow());
            json["token"] = nullptr;
        }
        json["line"] = line;
        json["row"] = row;
        json["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
        out_ << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }

  private:
    std::ostream& out_;
    bool json_;
    std::vector<std::string> names_;
    RowWriter csv_;
};

// The input's size when it is a regular file, for the progress bar; 0 otherwise.
std::size_t ProgressTotal(const std::string& path) {
    std::error_code error;
    if (path == "-" || !ProgressBar::StderrIsTerminal()) {
        return 0;
    }
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

BatchCommand::BatchCommand(CLI::App& app)
    : Command(app, "batch", "Compute a token for every row of a CSV file") {
    subcommand_->add_option("input", input_, "CSV file with a header row ('-' or none: stdin)");
    subcommand_->add_option("--output,-o", output_, "Write the rows to this file, not stdout");
    subcommand_
        ->add_option("--format", format_,
                     "csv: the rows with a token column; jsonl: a "
                     "JSON object a line, as compute --json prints")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->capture_default_str();
    AddRequestOptions(*subcommand_, defaults_);
    keySource_.addOptions(*subcommand_);
    subcommand_->footer(
        "The header names the columns: " + ColumnNames() +
        ".\n"
        "A missing column takes the value of the option of its name (--type, --device-name,\n"
        "--expires…), else compute's default; an empty key cell takes the key given with --key,\n"
        "--key-file or MIRAVELTOKEN_KEY. Output: the input columns but the key, and a token\n"
        "column, one row per input row in input order (or, with --format jsonl, one JSON object\n"
        "a line with line, row and error). A row that gets no token is reported on stderr with\n"
        "its line number, keeps its place with an empty token, and the run exits 2 at the end.\n"
        "Blank lines are reported and skipped.\n\n"
        "Examples:\n"
        "  miraveltoken batch devices.csv --key-file product.key > tokens.csv\n"
        "  miraveltoken batch devices.csv --method sha256 --expires-in 90d -o tokens.csv\n"
        "  printf 'device_name,key\\nd-01,%s\\n' \"$KEY\" | miraveltoken batch");
}

int BatchCommand::run(std::ostream& out) {
    if (input_ == "-") {
        keySource_.refuseStdinBeside("the CSV input");
    }
    std::optional<std::string> commonKey;
    if (const std::optional<KeySource::Key> given = keySource_.resolveIfGiven()) {
        CheckUsableKey(given->text, "key from " + given->origin);
        commonKey = given->text;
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
    CsvReader reader(in);
    CsvRecord record;
    if (!reader.next(record)) {
        throw BadInput(ShownArgument(input_) +
                       ": empty; the first line must name the columns: " + ColumnNames());
    }
    const Header header = ReadHeader(record);
    if (!header.keyIndex && !commonKey) {
        throw BadInput(std::string("no key: add a key column, or give --key, --key-file or ") +
                       kKeyEnvironmentVariable);
    }

    std::ofstream outputFile;
    if (!output_.empty()) {
        outputFile.open(std::filesystem::u8path(output_), std::ios::binary | std::ios::trunc);
        if (!outputFile) {
            throw CommandError(kExitOutputFailed,
                               "--output " + ShownArgument(output_) +
                                   ": cannot be written: " + std::strerror(errno));
        }
    }
    std::ostream& sink = output_.empty() ? out : outputFile;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < header.columns.size(); ++i) {
        if (i != header.keyIndex) {
            names.emplace_back(header.columns[i]->name);
        }
    }
    RowSink rows(sink, format_ == "jsonl", names);

    ProgressBar progress(ProgressTotal(input_));
    std::size_t count = 0;
    std::size_t failed = 0;
    while (reader.next(record)) {
        if (record.emptyLine) {
            progress.message("miraveltoken: line " + std::to_string(record.firstLine) +
                             ": blank line skipped");
            continue;
        }
        ++count;
        std::optional<Token> token;
        std::string error;
        try {
            token = TokenOfRow(header, record, defaults_, commonKey);
        } catch (const CommandError& e) {
            ++failed;
            error = WithoutKeys(e.what());
            progress.message("miraveltoken: line " + std::to_string(record.firstLine) + ": " +
                             error);
        }
        // A row whose cells do not line up with the header keeps its place with empty cells:
        // copying them would put one column's value, perhaps a key, under another's name.
        std::vector<std::string> cells;
        if (record.fields.size() == header.columns.size()) {
            for (std::size_t i = 0; i < record.fields.size(); ++i) {
                if (i != header.keyIndex) {
                    cells.push_back(record.fields[i]);
                }
            }
        }
        rows.write(record.firstLine, cells, token ? &*token : nullptr, error);
        if (!sink) {
            CheckOutput(sink);  // stops the run at once: no more work for output that is lost
        }
        progress.update(reader.bytesRead(), count);
    }
    CheckOutput(sink);
    if (failed > 0) {
        std::cerr << "miraveltoken: " << failed << " of " << count << " rows got no token\n";
        return kExitBadInput;
    }
    return kExitOk;
}

}  // namespace miraveltoken::cli
