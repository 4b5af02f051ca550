// The CSV reader against libcsv's reading of the same text, in whatever pieces it is cut into
// for parallel parsing: the same records, fields, line numbers and errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "libcsv_oracle.h"

namespace miraveltoken::cli {
namespace {

// Reads the same CSV text through CsvSplitter and CsvPieceReader at several piece and block sizes
// and holds the records to libcsv's reading of it. Read drains the splitter and gives each piece a
// fresh reader, so whatever must survive a cut, such as the line number, has to travel in the
// piece. Shown turns records into text, for exact comparisons and for failure messages.
std::vector<CsvRecord> Read(const std::string& text, std::size_t pieceBytes,
                            std::size_t blockBytes = CsvSplitter::kBlockBytes) {
    std::istringstream in(text);
    CsvSplitter splitter(in, blockBytes);
    CsvPiece piece;
    std::vector<CsvRecord> records;
    while (splitter.next(piece, pieceBytes)) {
        CsvPieceReader reader(piece);
        CsvRecord record;
        while (reader.next(record)) {
            records.push_back(record);
        }
    }
    return records;
}

std::string Shown(const std::vector<CsvRecord>& records) {
    std::string out;
    for (const CsvRecord& record : records) {
        out += std::to_string(record.firstLine) + "-" + std::to_string(record.lastLine) + ":";
        for (const std::string& field : record.fields) {
            out += "[" + field + "]";
        }
        out += record.error.empty() ? "" : " error: " + record.error;
        out += "\n";
    }
    return out;
}

TEST(CsvReader, ReadsAsLibcsvReadsInAnyPieces) {
    const std::string cases[] = {
        "a,b\r\nc,d\n\ne,f",
        "\xEF\xBB\xBF\"quoted\",x\n1,2\n",
        "\"two\nlines\",1\n\"three\r\nlines\rhere\",2\n3,3\n",
        "\"doubled \"\" quote\nand a line\",1\n2,2\n",
        "\"closed\"  ,1\n\"closed\" x,2\n\"a\" \"b\n3,3\n",
        "a\"b,1\n\"open\n2,2\n\"\n4,4\n",  // the error line restarts the parse
        "  \"spaced\nquote\",1\n2,2\n",
        "\"never closed\n1,1\n2,2\n",
        " a , b\t,\t\n   \n,\n \t , ,\nx",  // spaces, blank lines and empty fields unquoted
        "\"\",\"\"\"\",\" \"\n\"a\"\"\",b\n",
        "x,\"\n\",y\n\"a\",\n,\"b\"\n",
        "a b, c d ,\"e f\" , g\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::vector<CsvRecord> oracle = test::LibcsvRecords(text);
        for (std::size_t pieceBytes :
             {SIZE_MAX, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
            // Block size varies apart from piece size: neither may change a record, a line number
            // or an error.
            for (std::size_t blockBytes : {CsvSplitter::kBlockBytes, std::size_t{1}}) {
                const std::vector<CsvRecord> read = Read(text, pieceBytes, blockBytes);
                EXPECT_TRUE(test::SameRecords(read, oracle))
                    << "pieces of " << pieceBytes << ", blocks of " << blockBytes << ":\n"
                    << Shown(read) << "libcsv:\n"
                    << Shown(oracle);
            }
        }
    }
}

TEST(CsvReader, SaysWhatIsWrongWithALineAndSkipsARowTooLong) {
    EXPECT_EQ(Shown(Read("a\"b,1\nx,\"y\" z\n\"open\n2,2\n", SIZE_MAX)),
              "1-1: error: malformed quoting: a quote inside an unquoted field\n"
              "2-2: error: malformed quoting: text after a closing quote\n"
              "3-4: error: a quoted field opens here and is never closed: the 2 lines from here "
              "to the end could not be read\n");
    // The first field alone passes the limit by ten bytes. The rows on both sides must still be
    // read, and the last must keep line number 3.
    const std::string tooLong(CsvSplitter::kMaxRecordBytes + 10, 'x');
    for (std::size_t pieceBytes : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        EXPECT_EQ(
            Shown(Read("a\n" + tooLong + ",1\n2,2\n", pieceBytes)),
            "1-1:[a]\n2-2: error: the row is longer than 64 KiB; it was skipped\n3-3:[2][2]\n");
    }
}

}  // namespace
}  // namespace miraveltoken::cli
