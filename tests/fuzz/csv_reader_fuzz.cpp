// Fuzzes the CSV reader: the records of any bytes, whatever pieces the input arrives in and
// wherever the splitter may cut it for parallel parsing, are libcsv's reading of the whole (where
// no row is over the reader's limit); their line numbers run forward, and no row outgrows the
// limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "libcsv_oracle.h"

namespace cli = miraveltoken::cli;

namespace {

// Hands out its text in pieces of the given sizes, as a pipe or a slow disk might.
class PiecewiseBuffer : public std::streambuf {
  public:
    PiecewiseBuffer(std::string text, std::vector<std::size_t> pieces)
        : text_(std::move(text)), pieces_(std::move(pieces)) {}

  protected:
    int_type underflow() override {
        if (offset_ >= text_.size()) {
            return traits_type::eof();
        }
        const std::size_t piece = pieces_.empty() ? 1 : pieces_[next_++ % pieces_.size()];
        const std::size_t size = std::min(piece, text_.size() - offset_);
        char* begin = text_.data() + offset_;
        setg(begin, begin, begin + size);
        offset_ += size;
        return traits_type::to_int_type(*begin);
    }

  private:
    std::string text_;
    std::vector<std::size_t> pieces_;
    std::size_t offset_ = 0;
    std::size_t next_ = 0;
};

std::vector<cli::CsvRecord> ReadAll(std::istream& in, std::size_t pieceBytes,
                                    std::size_t blockBytes) {
    cli::CsvSplitter splitter(in, blockBytes);
    cli::CsvPiece piece;
    std::vector<cli::CsvRecord> records;
    std::size_t lastLine = 0;
    while (splitter.next(piece, pieceBytes)) {
        cli::CsvPieceReader reader(piece);
        cli::CsvRecord record;
        while (reader.next(record)) {
            if (record.firstLine > record.lastLine || record.firstLine < lastLine) {
                std::abort();  // lines must run forward
            }
            std::size_t bytes = 0;
            for (const std::string& field : record.fields) {
                bytes += field.size();
            }
            if (bytes > cli::CsvSplitter::kMaxRecordBytes) {
                std::abort();
            }
            lastLine = record.lastLine;
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Small pieces make the splitter cut at nearly every line end it may cut at.
    const std::size_t pieceBytes = input.ConsumeIntegralInRange<std::size_t>(1, 300);
    // Blocks as small as one byte split a "\r\n" and every line between two reads.
    const std::size_t blockBytes = input.ConsumeIntegralInRange<std::size_t>(1, 100);
    std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(1, 4));
    for (std::size_t& piece : pieces) {
        piece = input.ConsumeIntegralInRange<std::size_t>(1, 70);
    }
    const std::string text = input.ConsumeRemainingBytesAsString();
    PiecewiseBuffer buffer(text, pieces);
    std::istream piecewise(&buffer);
    const std::vector<cli::CsvRecord> read = ReadAll(piecewise, pieceBytes, blockBytes);
    // The oracle knows no limit to a row; where the reader skipped one, they part.
    for (const cli::CsvRecord& record : read) {
        if (record.error.find("longer than") != std::string::npos) {
            return 0;
        }
    }
    if (!miraveltoken::test::SameRecords(read, miraveltoken::test::LibcsvRecords(text))) {
        std::abort();
    }
    return 0;
}
