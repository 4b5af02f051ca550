// The CSV reader's cuts: whatever size of piece it cuts the input into for parallel parsing,
// and whether it splits lines without quotes itself, the records, errors and line numbers are
// those of one reading of the whole through libcsv.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "csv_reader.h"

namespace miraveltoken::cli {
namespace {

std::string Records(const std::string& text, std::size_t pieceBytes, bool libcsvOnly = false) {
    std::istringstream in(text);
    CsvReader reader(in, pieceBytes, CsvSplitter::kBlockBytes, libcsvOnly);
    CsvRecord record;
    std::string out;
    while (reader.next(record)) {
        out += std::to_string(record.firstLine) + "-" + std::to_string(record.lastLine) + ":";
        for (const std::string& field : record.fields) {
            out += "[" + field + "]";
        }
        out += record.error.empty() ? "" : " error: " + record.error;
        out += "\n";
    }
    return out;
}

TEST(CsvReader, CutsOnlyWhereARecordEnds) {
    const std::string tooLong(CsvReader::kMaxRecordBytes + 10, 'x');
    const std::string cases[] = {
        "a,b\r\nc,d\n\ne,f",
        "\xEF\xBB\xBF\"quoted\",x\n1,2\n",
        "\"two\nlines\",1\n\"three\r\nlines\rhere\",2\n3,3\n",
        "\"doubled \"\" quote\nand a line\",1\n2,2\n",
        "\"closed\"  ,1\n\"closed\" x,2\n\"a\" \"b\n3,3\n",
        "a\"b,1\n\"open\n2,2\n\"\n4,4\n",  // the error line restarts the parse
        "  \"spaced\nquote\",1\n2,2\n",
        "\"" + tooLong + "\n1,1\n",
        "\"never closed\n1,1\n2,2\n",
        " a , b\t,\t\n   \n,\n \t , ,\nx",  // spaces, blank lines and empty fields unquoted
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string whole = Records(text, SIZE_MAX, true);
        for (std::size_t pieceBytes : {1, 2, 7, 64}) {
            EXPECT_EQ(Records(text, pieceBytes), whole) << "pieces of " << pieceBytes;
        }
    }
    EXPECT_EQ(Records("\"two\nlines\",1\n3,3\n", 1), "1-2:[two\nlines][1]\n3-3:[3][3]\n");
}

}  // namespace
}  // namespace miraveltoken::cli
