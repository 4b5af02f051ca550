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

#include "batch_columns.h"
#include "batch_rows.h"
#include "csv_reader.h"
#include "csv_writer.h"
#include "exit_codes.h"
#include "message_text.h"
#include "output_file.h"
#include "progress_bar.h"
#include "take_turns.h"
#include "time_text.h"
#include "token_request.h"

namespace miraveltoken::cli {
namespace {

// More threads than this would only cost memory.
constexpr std::size_t kMaxJobs = 256;

// The processors this process may run on.
std::size_t AvailableCores() {
#ifdef __linux__
    // The affinity mask can hold fewer processors than the machine has, for instance under
    // taskset. If the call fails, the count below is used instead.
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
    }
#endif
    // hardware_concurrency() may return 0 when it cannot tell, and a run needs at least one
    // thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

// The input's size when it is a regular file, for the progress bar; 0 for no bar: standard
// input, stderr no terminal, or the rows going to the same terminal.
std::size_t ProgressTotal(const std::string& path, bool toFile) {
    // Taking the error as a value keeps file_size from throwing: a size that cannot be read costs
    // the bar, not the run.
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
    // Must be set before the option is added, because its help text quotes the number. The cap
    // keeps the default within the range that the option's own check accepts.
    jobs_ = std::min(AvailableCores(), kMaxJobs);
    subcommand_
        ->add_option("--jobs,-j", jobs_,
                     "Sign on this many threads (default: the processors this process may use, " +
                         std::to_string(jobs_) + " here); the output is the same, in input order")
        ->check(CLI::Range(std::size_t{1}, kMaxJobs));
    AddRequestOptions(*subcommand_, options_);
    keySource_.addOptions(*subcommand_);
    subcommand_->footer(
        "The header names the columns the program reads: " + ColumnNames() +
        "\n(in any case; a space, - or _ between words alike: \"Device Name\" is device_name);\n"
        "other columns are passed through. An empty cell, or a missing column, takes the value of\n"
        "the option of its name (--type, --device-name, --expires…); type, method and expiry\n"
        "else take compute's default, but an identifier has none: a row whose identifier is blank\n"
        "in its cell and not given as an option gets no token, and a header with no column for an\n"
        "identifier its type needs, and no option for it, stops the run. An empty key cell takes\n"
        "the key given with --key, --key-file or MIRAVELTOKEN_KEY. A row of empty cells is a\n"
        "blank line.\n"
        "Output: the input columns but the key, and a token column, one row per input row in\n"
        "input order (or, with --format jsonl, one JSON object a line with line, row and error).\n"
        "A row that gets no token is reported on stderr with its line number, keeps its place\n"
        "with an empty token, and the run exits 2 at the end. Blank lines are reported and\n"
        "skipped.\n\n"
        "Examples:\n"
        "  miraveltoken batch devices.csv --key-file product.key > tokens.csv\n"
        "  miraveltoken batch names.csv --product-id P1 --key-file product.key -o tokens.csv\n"
        "  miraveltoken batch devices.csv --method sha256 --expires-in 90d -o tokens.csv\n"
        "  printf 'product_id,device_name,key\\nP1,d-01,%s\\n' \"$KEY\" | miraveltoken batch");
}

// The options, the common key and the header are checked before the output is opened or a byte of
// it written, so a mistake in them leaves the output as it was. Errors up to there are thrown; a
// row that fails later is only counted, and shows in the exit code.
int BatchCommand::run(std::ostream& out) {
    // Standard input can be read only once, so it cannot give both the key and the rows.
    if (input_ == "-") {
        keySource_.refuseStdinBeside("the CSV input");
    }
    if (!output_.empty()) {
        RefuseOutputOverInput(input_, output_);
    }
    Plan plan;
    PreparedKey commonKey;
    std::string commonKeyText;
    // The prepared key and its text are declared outside this block because the plan refers to
    // them while the rows are signed; the resolved key itself is gone when the block ends.
    if (const std::optional<KeySource::Key> given = keySource_.resolveIfGiven()) {
        PrepareUsableKey(commonKey, given->text, "key from " + given->origin);
        WarnIfShortKey(given->text, given->origin);
        commonKeyText = given->text;
        plan.commonKey = &commonKey;
        plan.commonKeyText = commonKeyText;
    }
    std::ifstream file;
    if (input_ != "-") {
        const std::filesystem::path path = std::filesystem::u8path(input_);
        std::error_code error;
        // Checked separately because on Linux a directory can be opened as a file and fails only
        // when it is read, which would give a misleading message.
        if (std::filesystem::is_directory(path, error)) {
            throw BadInput(ShownArgument(input_) + ": is a directory, not a CSV file");
        }
        // Binary mode keeps the bytes as the file holds them, CR LF included, on platforms whose
        // text mode would change them.
        file.open(path, std::ios::binary);
        if (!file) {
            throw BadInput(ShownArgument(input_) + ": cannot be opened: " + std::strerror(errno));
        }
    }
    std::istream& in = input_ == "-" ? std::cin : file;
    CsvSplitter splitter(in);
    CsvPiece headerPiece;
    CsvRecord record;
    // Only one record is taken from this piece, so a data row that came with the header would be
    // lost. That is why it asks for a size of 1, where the rows below are read by kPieceBytes.
    if (!splitter.next(headerPiece, 1) || !CsvPieceReader(headerPiece).next(record)) {
        throw BadInput(ShownArgument(input_) +
                       ": empty; the first line must name the columns, such as " + ColumnNames());
    }
    plan.header = ReadHeader(record);
    CheckHeaderGivesIdentifiers(plan.header, options_);
    // Without a key column and without a common key, no row could be signed, so the run stops
    // before it reads any.
    if (!plan.header.keyIndex && !plan.commonKey) {
        throw BadInput(KeySource::NoKeyMessage("add a key column, or give --key, --key-file or " +
                                               std::string(kKeyEnvironmentVariable)));
    }
    plan.options = TextsOf(options_);
    // A wrong expiry option does not end the run here: its message is kept in the plan, next to
    // the place for the value.
    try {
        plan.optionsEt = ExpiryOf(options_, FieldNaming::Option);
    } catch (const CommandError& e) {
        plan.optionsEtError = e.what();
    }
    plan.json = format_ == "jsonl";
    plan.lineEnd = crlf_ ? "\r\n" : "\n";
    // The clock is read once, so the rows share one idea of "now" however long the run takes and
    // whichever thread handles them.
    plan.now = SecondsNow();
    for (std::size_t i = 0; i < plan.header.columns.size(); ++i) {
        // Leaves the key out of the output's columns. Without a key column the index is empty and
        // equals no i, so all names are kept.
        if (i != plan.header.keyIndex) {
            plan.names.push_back(plan.header.names[i]);
        }
    }

    std::optional<ReplacingOutput> outputFile;
    if (!output_.empty()) {
        outputFile.emplace(output_);
    }
    std::ostream& sink = outputFile ? outputFile->stream() : out;
    // JSON lines have no header row. In CSV each name is followed by a comma and "token" comes
    // last, so an input with only a key column gives the header "token" alone.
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

    // One writer for each job, picked below by the job's number, so two jobs do not share one. The
    // plan must be complete by now.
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
    std::size_t shortKeys = 0;
    std::size_t firstShortKeyLine = 0;
    // The first function reads a piece, the second signs its rows and the third puts out the
    // result. The splitter, the sink and the totals have no lock, so the first and third must each
    // run for one chunk at a time, and the third in input order, or rows would change places. Only
    // the second may run on several threads at once.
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
            // Must come before the total is raised, as a total of 0 marks the first such chunk. If
            // three chunks have 0, 2 and 3 expired tokens, the line comes from the second chunk
            // and the total ends at 5. The short keys below work the same way.
            if (chunk.expired > 0 && expired == 0) {
                firstExpiredLine = chunk.firstExpiredLine;
            }
            expired += chunk.expired;
            if (chunk.shortKeys > 0 && shortKeys == 0) {
                firstShortKeyLine = chunk.firstShortKeyLine;
            }
            shortKeys += chunk.shortKeys;
            progress.update(chunk.piece.bytesRead, count);
        });
    // Reached only when no exception stopped the run, so a run that breaks off does not replace
    // the file. Rows without a token do not prevent the commit: they are in the output with their
    // token empty.
    if (outputFile) {
        outputFile->commit();
    } else {
        // With no rows after the header the function above never ran, so this is the only check
        // that the header was written.
        CheckOutput(sink);
    }
    // Ends the bar before the summary lines, which go to stderr as well.
    progress.finish();
    if (expired > 0) {
        std::cerr << "miraveltoken: warning: " << expired << (expired == 1 ? " token" : " tokens")
                  << " had already expired when made (the first on line " << firstExpiredLine
                  << ")\n";
    }
    if (shortKeys > 0) {
        std::cerr << "miraveltoken: warning: " << shortKeys
                  << (shortKeys == 1 ? " row was" : " rows were")
                  << " signed with a key shorter than " << kShortKeyBytes
                  << " bytes, which is easy to guess (the first on line " << firstShortKeyLine
                  << ")\n";
    }
    // Only rows without a token change the exit code; expired tokens and short keys give a warning
    // and still exit as a success. The output is already complete at this point.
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
