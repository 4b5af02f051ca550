// `miraveltoken batch` end to end: rows in order, bad rows reported in place, bad files refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

#include "process.h"
#include "sample_tokens.h"

namespace miraveltoken::test {
namespace {

const std::string kKey = kPlaceholderKey;

// Runs the batch subcommand with csv as standard input and an empty first member of the process
// options, which elsewhere carries environment variables. Passing args replaces the default list
// as a whole, so a test that gives its own must name the key and the product again if its rows
// need them.
ProcessResult Batch(const std::string& csv,
                    std::vector<std::string> args = {"--key", kKey, "--product-id", "TQ5378xxxx"}) {
    args.insert(args.begin(), "batch");
    return RunMiravelToken(args, {{}, csv});
}

TEST(Batch, GivesEveryRowItsTokenInInputOrder) {
    // The first and third rows ask for the same token, the third with quoted cells and a lone
    // space for the user. Their empty key cells fall back to the key given as an option, while the
    // second row carries its own.
    const ProcessResult r = Batch(
        "type,user_id,method,et,key\r\n"
        "mqtt,,md5,1697990400,\r\n"
        "user,42,sha1,1697990400," +
            kKey +
            "\r\n"
            "\"mqtt\",\" \",\"md5\",\"1697990400\",\r\n",
        ForSampleDevice({"--key", kKey}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The key column must not be copied to the output; a token column is added at the end instead.
    // Quotes that a cell does not need are dropped, the lone space survives, and CRLF line ends
    // come out as LF.
    EXPECT_EQ(r.out,
              "type,user_id,method,et,token\n"
              "mqtt,,md5,1697990400," +
                  kDefaultsToken +
                  "\n"
                  "user,42,sha1,1697990400," +
                  kUserToken +
                  "\n"
                  "mqtt, ,md5,1697990400," +
                  kDefaultsToken + "\n");
    EXPECT_EQ(r.err,
              "miraveltoken: warning: 3 tokens had already expired when made (the first on "
              "line 2)\n");
}

TEST(Batch, TakesTheKeyFromAColumnWhenNoneIsGivenAndQuotesWhatNeedsIt) {
    // Inside a quoted CSV field a doubled quote stands for one, so the device name is a,"b" with
    // its comma and quotes. The key comes from its column, as no --key is passed.
    const ProcessResult r = Batch("device_name,key,et\n\"a,\"\"b\"\"\",\"" + kKey + "\",1\n",
                                  {"--product-id", "TQ5378xxxx"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("device_name,et,token\n\"a,\"\"b\"\"\",1,version=2018-10-31&res="
                          "products%2FTQ5378xxxx%2Fdevices%2Fa,\"b\"&et=1&",
                          0),
              std::string::npos)
        << "a token holding a comma must be quoted: " << r.out;
    // A search backwards from position 0 can match only at the very start, so a result of 0 means
    // that the output begins with this text, including the quote that opens the token field.
    EXPECT_EQ(r.out.rfind("device_name,et,token\n\"a,\"\"b\"\"\",1,\"version=", 0), 0u) << r.out;
}

TEST(Batch, ReportsBadRowsWithTheirLinesAndKeepsTheirPlace) {
    const ProcessResult r = Batch(
        "type,device_name,et\n"
        "mqtt,d1,1697990400\n"
        "\n"
        "device,d2,1\n"
        "mqtt,d3,1,extra\n"
        "mqtt,d\"4,1\n"
        "mqtt,d5,soon\n"
        "mqtt,\"d6\n"
        "second line\",1\n"
        "mqtt,xxx-0001,1697990400\n");
    // One refused row is enough for exit code 2, even though the good rows are still written.
    EXPECT_EQ(r.exitCode, 2);
    const std::string messages[] = {
        "line 3: blank line skipped",
        "line 4: type \"device\": unknown type",
        "line 5: the row has 4 fields; the header names 3",
        "line 6: malformed quoting",
        "line 7: et \"soon\": not a number of seconds",
        "line 8: device_name: not UTF-8 or holds a control byte",
        "5 of 7 rows got no token",
    };
    for (const std::string& message : messages) {
        EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
    }
    const std::string& out = r.out;
    EXPECT_NE(out.find("mqtt,d1,1697990400,version="), std::string::npos);
    // A refused row keeps its cells and gets an empty token, hence the trailing comma. This keeps
    // output rows matched to input rows.
    EXPECT_NE(out.find("device,d2,1,\n"), std::string::npos);
    // A quoted line break is read as part of the field, which a token cannot carry.
    EXPECT_NE(out.find("mqtt,\"d6\nsecond line\",1,\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mqtt,xxx-0001,1697990400," + kDefaultsToken + "\n"), std::string::npos);
    EXPECT_LT(out.find("device,d2"), out.find("mqtt,d5"));
}

TEST(Batch, PassesOtherColumnsThroughAndReadsHeadersAsAPersonWrites) {
    // A spreadsheet's export: names in any case with spaces around them, a column of notes, an
    // empty name after the last; an empty cell takes the option or the default, in any column.
    const ProcessResult r = Batch(
        " TYPE ,Notes,User_ID,Method,et,\r\n"
        "user,\"first, with a comma\",42,,1697990400,\r\n"
        ",,,md5,,\r\n"
        "user,,42,sha1,1697990400\r\n",
        ForSampleDevice({"--key", kKey, "--method", "sha1", "--et", "1697990400"}));
    // The trailing column without a name is dropped, so the last row may have five fields. Names
    // are trimmed but keep their case.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Empty cells are filled only for signing and stay empty in the output. Row one takes sha1
    // from --method; row two has its own md5, which beats that option, and takes its expiry from
    // --et, so it yields the default token.
    EXPECT_EQ(r.out,
              "TYPE,Notes,User_ID,Method,et,token\n"
              "user,\"first, with a comma\",42,,1697990400," +
                  kUserToken + "\n,,,md5,," + kDefaultsToken + "\nuser,,42,sha1,1697990400," +
                  kUserToken + "\n");
    // A space, "-" or "_" between words, and any case, name the same column.
    for (const char* name :
         {"device_name", "Device Name", "device-name", "DEVICE_NAME", " Device  Name "}) {
        SCOPED_TRACE(name);
        // The product is named only by a "Product ID" column here, so the expected token appears
        // only if both headers are recognised.
        const ProcessResult named =
            Batch("Product ID," + std::string(name) + "\nTQ5378xxxx,xxx-0001\n",
                  {"--key", kKey, "--et", "1697990400"});
        EXPECT_EQ(named.exitCode, 0) << named.err;
        EXPECT_NE(named.out.find("," + kDefaultsToken + "\n"), std::string::npos) << named.out;
    }
}

TEST(Batch, AccountsForEveryLineAQuoteLeftOpenSwallowed) {
    std::string csv = "device_name,et\n";
    for (int line = 2; line <= 20; ++line) {
        csv += (line == 12 ? "\"d" : "d") + std::to_string(line) + ",1697990400\n";
    }
    const ProcessResult r = Batch(csv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("line 12: a quoted field opens here and is never closed: the 9 lines"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("9 of 19 rows got no token (lines 12-20 could not be read"),
              std::string::npos)
        << r.err;
}

TEST(Batch, RefusesFilesItCannotReadWithExitCode2) {
    struct Case {
        std::string csv;
        std::vector<std::string> args;
        std::string message;
    };
    // Most of these fail on the header or the key before a row is signed. A nameless column is
    // refused in the middle of the header, though one at the end is accepted elsewhere. "YWJ" is
    // not Base64 because its length is not a multiple of 4. A key column makes --key optional, but
    // then an empty key cell has nothing to fall back on.
    const Case cases[] = {
        {"", {"--key", kKey}, "empty; the first line must name the columns"},
        {"colour\nred\n", {"--key", kKey}, "no column the program reads"},
        {"type,,et\n", {"--key", kKey}, "column 2 has no name"},
        {"type,type\n", {"--key", kKey}, "column \"type\" appears twice"},
        {"\ntype\n", {"--key", kKey}, "the first line must name the columns"},
        {"type,\"et\nmqtt,1\n", {"--key", kKey}, "never closed"},
        {"type\nmqtt\n", {}, "no key given: add a key column"},
        {"type\nmqtt\n", {"--key", "YWJ"}, "key from --key: key not Base64"},
        {"type\nmqtt\n",
         {"--key-file", "/nonexistent"},
         "--key-file /nonexistent: cannot be opened"},
        {"type,key\nmqtt,YWJ\n", {}, "line 2: key: key not Base64"},
        {"type,key\nmqtt,\n", {}, "line 2: key: empty, and no key was given"},
        {"type\nmqtt\n", {"/nonexistent.csv", "--key", kKey}, "/nonexistent.csv: cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"batch"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunMiravelToken(args, {{}, c.csv});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal must not repeat the key that was passed in.
        EXPECT_EQ(r.err.find(kKey), std::string::npos);
    }
}

TEST(Batch, StreamsAFileRowByRow) {
    const std::string path = ::testing::TempDir() + "many.csv";
    {
        // The enclosing block destroys the stream, which flushes and closes the file before the
        // program opens it.
        std::ofstream csv(path);
        csv << "device_name,et\n";
        for (int i = 0; i < 20000; ++i) {
            csv << "d-" << i << ",1697990400\n";
        }
    }
    const ProcessResult r = RunMiravelToken({"batch", path, "--key", kKey, "--product-id", "P"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::size_t lines = 0;
    for (char c : r.out) {
        lines += c == '\n';
    }
    // One header and 20000 rows, so a lost or doubled row changes the count.
    EXPECT_EQ(lines, 20001u);
    // The leading line break ties the match to the start of a line, and d-19999 is the last row
    // written.
    EXPECT_NE(r.out.find("\nd-19999,1697990400,version="), std::string::npos);
}

TEST(Batch, GivesTheSameOutputAndMessagesOnAnyNumberOfThreads) {
    // Several chunks of rows, with bad rows, blank lines, and keys that change between rows.
    const std::string path = ::testing::TempDir() + "mixed.csv";
    // A second valid key, so that rows must be signed with the key of their own row and not with
    // one kept from an earlier row.
    const std::string otherKey = "b3RoZXIta2V5";
    {
        // Binary mode keeps the CRLF line ends exactly as written on every platform.
        std::ofstream csv(path, std::ios::binary);
        csv << "type,device_name,user_id,method,et,key\r\n";
        const char* methods[] = {"md5", "sha1", "sha256"};
        for (int i = 0; i < 5000; ++i) {
            if (i % 700 == 0) {
                csv << "\r\n";
            }
            // Row 0 gets sha512, as does every 97th row after it up to 4947: 52 rows in all, the
            // number expected below. Two rows in four have an empty key cell and use the --key
            // option.
            csv << (i % 5 == 0 ? "user" : "mqtt") << ",d-" << i << "," << i << ","
                << (i % 97 == 0 ? "sha512" : methods[i % 3]) << "," << 1697990400 + i << ","
                << (i % 4 == 0   ? otherKey
                    : i % 4 == 1 ? kKey
                                 : "")
                << "\r\n";
        }
    }
    for (const char* format : {"csv", "jsonl"}) {
        SCOPED_TRACE(format);
        const auto run = [&](const char* jobs) {
            return RunMiravelToken({"batch", path, "--key", kKey, "--product-id", "P", "--format",
                                    format, "--jobs", jobs});
        };
        // The run with one job is the reference that the runs with more jobs must match.
        const ProcessResult one = run("1");
        EXPECT_EQ(one.exitCode, 2);
        EXPECT_NE(one.err.find("line 2: blank line skipped"), std::string::npos) << one.err;
        EXPECT_NE(one.err.find("line 3: method \"sha512\": unknown method"), std::string::npos);
        EXPECT_NE(one.err.find("52 of 5000 rows got no token"), std::string::npos) << one.err;
        // Refused rows still produce a line and blank lines do not. CSV adds a header, hence 5001
        // against 5000 for JSON lines.
        EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'),
                  std::string(format) == "csv" ? 5001 : 5000);
        // The runs may straddle a second, which JSON's seconds_left tells.
        const auto withoutClock = [](const std::string& out) {
            return std::regex_replace(out, std::regex("\"seconds_left\":-?[0-9]+"), "");
        };
        for (const char* jobs : {"2", "4"}) {
            const ProcessResult many = run(jobs);
            EXPECT_EQ(many.exitCode, one.exitCode);
            // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of lines of
            // output.
            EXPECT_TRUE(withoutClock(many.out) == withoutClock(one.out))
                << "--jobs " << jobs << " changed the output";
            // Messages must come in the same order too, whichever thread handled the row.
            EXPECT_EQ(many.err, one.err);
        }
    }
}

TEST(Batch, OptionsFillTheColumnsAFileLacksAndOutputGoesWhereAsked) {
    const std::string output = ::testing::TempDir() + "batch_output.csv";
    struct Case {
        std::vector<std::string> args;
        std::string csv;
        std::string expected;  // a part of the output
    };
    // Between them the cases supply type, identifiers, method and expiry by option. In the third,
    // the et cell wins over the 90 days of --expires-in, so the token is still the one for
    // 1697990400.
    const Case cases[] = {
        // The option fills the missing column; a cell wins over it.
        {{"--method", "sha1", "--et", "1697990400"},
         "type,user_id\nuser,42\n",
         "user,42," + kUserToken + "\n"},
        {{"--type", "user", "--user-id", "42", "--method", "sha1"},
         "et\n1697990400\n",
         "1697990400," + kUserToken + "\n"},
        {ForSampleDevice({"--expires-in", "90d"}), "et\n1697990400\n",
         "1697990400," + kDefaultsToken + "\n"},
        {{"--format", "jsonl", "--et", "1697990400", "--product-id", "TQ5378xxxx"},
         "device_name\nxxx-0001\n",
         "\"token\":\"" + kDefaultsToken + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> args = {"batch", "--key", kKey};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunMiravelToken(args, {{}, c.csv});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    const ProcessResult toFile = RunMiravelToken(
        ForSampleDevice({"batch", "--key", kKey, "--et", "1697990400", "--output", output}),
        {{}, "type\nmqtt\n"});
    EXPECT_EQ(toFile.exitCode, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    // Binary mode shows the bytes as the program wrote them, without line-end translation.
    std::ifstream written(output, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(content, "type,token\nmqtt," + kDefaultsToken + "\n");
    // The directory does not exist, so opening the output fails. That has its own exit code, 4,
    // apart from the 2 used for bad input.
    const ProcessResult unwritable = RunMiravelToken(
        {"batch", "--key", kKey, "--output", "/nonexistent/dir/out.csv"}, {{}, "type\nmqtt\n"});
    EXPECT_EQ(unwritable.exitCode, 4);
    EXPECT_NE(unwritable.err.find("cannot be written"), std::string::npos);
}

}  // namespace
}  // namespace miraveltoken::test
