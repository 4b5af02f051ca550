// Bad input of every kind, in one table: the exit code, a short message that names the problem,
// and never the key's text or bytes on either stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "sample_tokens.h"

namespace miraveltoken::test {
namespace {

// The key most rows pass, and the text the final loop searches both streams for. Rows that must
// not leak have to use this very key: another one that got printed would go unnoticed by that
// search.
const std::string kKey = kPlaceholderKey;
// Has to stay the decoded form of kKey. The search for it fails only when the bytes match exactly,
// so changing one constant without the other would leave that check passing without testing
// anything.
const std::string kKeyBytes = "placeholder-key-not-a-real-key!!";

// Only builds the path and creates nothing, which is what the "missing" rows rely on: no helper
// here may ever write a file of that name. TempDir() already ends in a separator, so none is
// added.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "bad_input_" + name;
}

// Binary mode keeps the bytes exactly as given on platforms that translate line ends. The stream
// is a temporary, so it is flushed and closed at the end of that statement, before the path is
// handed to a child process. Opening it truncates what an earlier run left under the same name.
std::string TempFile(const std::string& name, const std::string& content) {
    const std::string path = TempPath(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Whether text is well-formed UTF-8, by the byte patterns of RFC 3629.
bool IsUtf8(const std::string& text) {
    // At the top of each round i stands on the first byte of a character, so the step is left to
    // the body. Empty text never enters the loop and counts as well-formed.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The leading bits of the first byte give the character's length. 0xE8 shifted right by 5
        // is 7, not 6, but shifted by 4 it is 0xE, so three bytes. A continuation byte such as
        // 0xA4, or 0xFF, fits no pattern and gets 0.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // A length of 0 must be turned away here, or i would never advance. The second half
        // catches a character cut off by the end of the text and keeps the reads of text[i + k]
        // below within bounds.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Every byte after the first must have 10 as its top two bits. A character cut short
            // in mid-message is caught here, because the byte that follows it starts something
            // else.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// One run of the program and what it must produce. Rows fill the members by position, so a new
// member belongs at the end with a default, and a row that sets out must also spell out oneLine.
struct Case {
    std::vector<std::string> args;
    // Empty input is a case of its own: "--key-file -" with nothing to read must say that standard
    // input holds nothing.
    std::string input;  // standard input
    // The table uses 2 for input that is refused and 0 for input that is accepted, even where a
    // warning or a note goes with it, as for a short key or a skipped blank line.
    int exitCode;
    std::string message;   // part of stderr
    // Turned off by batch rows that fail on a record after a good header, where stderr may hold
    // more than the one message. It has no effect when message is empty.
    bool oneLine = true;   // stderr is this one line
    // As with message, the empty default matches any output, so most refused rows say nothing
    // about stdout beyond the search for the key.
    std::string out = "";  // part of stdout, when something is expected there
};

TEST(BadInput, EveryKindGetsItsExitCodeAMessageAndNoKey) {
    const std::string dir = TempPath("dir");
    // Succeeds without complaint when the directory is left over from an earlier run. The same
    // directory is given once as a key file and once as a CSV file.
    std::filesystem::create_directories(dir);
    const std::string emptyFile = TempFile("empty", "");
    // Made of letters that are valid in Base64, so that its size, not its alphabet, is the reason
    // to refuse it.
    const std::string hugeFile = TempFile("huge", std::string(100000, 'A'));
    // Well past the 64 KiB a record may take, and also a test that the message does not quote the
    // whole value back.
    const std::string longLine = std::string(200000, 'd');
    // Shorter than the 70000 bytes that another row expects to be refused as too large, so this
    // input is read as a token. Its flood of problems must then be summed up on one short line.
    const std::string many = std::string(60000, '&');
    const std::string header = "device_name,et\n";
    // The sample token with an escape in small letters, and with a "/" left unescaped, as other
    // encoders write it: the same token, with a note.
    const std::string lowerCaseEscape =
        "version=2018-10-31&res=products%2FTQ5378xxxx%2fdevices%2F"
        "xxx-0001&et=1697990400&method=md5&sign=3zJnDh3IEZkS1v5qzlV"
        "PDw%3D%3D";
    // Only the second slash differs from the usual spelling. The text before it, up to the end of
    // TQ5378xxxx, is 44 bytes long, so the notes must name byte 45, counting from one. In the same
    // way a 124-byte token and its newline put a second token at byte 126.
    const std::string unescapedSlash =
        "version=2018-10-31&res=products%2FTQ5378xxxx/devices%2F"
        "xxx-0001&et=1697990400&method=md5&sign=3zJnDh3IEZkS1v5qzlVP"
        "Dw%3D%3D";
    // Shared by the rows that vary only the input's line ends or put a byte order mark before it:
    // LF, CRLF and lone CR must all come out with LF unless --crlf is given. It stops at the
    // device name, so the signature is not pinned here.
    const std::string lfOutput =
        "device_name,et,token\nd1,1,version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fd1";
    // After 31 single bytes come 14 characters of three bytes, so characters end only at 31, 34,
    // 37 and so on. A cut made by counting bytes, say after 60, would leave two bytes of a
    // character and fail the IsUtf8 check. Naming both columns alike forces the message to quote
    // it.
    const std::string chinese = std::string(31, 'x') +
                                "\xe8\xae\xbe\xe5\xa4\x87\xe8\xae\xbe\xe5\xa4\x87\xe8\xae\xbe\xe5"
                                "\xa4\x87\xe8\xae\xbe\xe5\xa4\x87\xe8\xae\xbe\xe5\xa4\x87\xe8\xae"
                                "\xbe\xe5\xa4\x87\xe8\xae\xbe\xe5\xa4\x87";
    // Many rows leave out more than the thing they test, such as the product and device names, so
    // they also pin which problem is reported first. The expiry limit is 4294967295 seconds, which
    // falls on 2106-02-07: 4294967296 is one too many, the next day is out of range, and 10000
    // weeks are 6048000000 seconds, past the limit whatever the clock says. The 84 letters are
    // well-formed Base64 for 63 bytes, so only their length is wrong.
    const Case cases[] = {
        // Keys and key files.
        {{"compute", "--key", ""}, "", 2, "key from --key: empty"},
        {{"compute", "--key", "YWJ"}, "", 2, "not Base64"},
        {{"compute", "--key", "cx=="}, "", 2, "not Base64"},
        {{"compute", "--key", std::string(84, 'A')}, "", 2, "too long"},
        {{"compute", "--key-file", TempPath("missing")}, "", 2, "No such file or directory"},
        {{"compute", "--key-file", emptyFile}, "", 2, "holds nothing"},
        {{"compute", "--key-file", dir}, "", 2, "is a directory"},
        {{"compute", "--key-file", hugeFile}, "", 2, "too large to hold a key"},
        {{"compute", "--key-file", "-"}, "", 2, "standard input: holds nothing"},
        // A key where something else belongs is never shown.
        {{"compute", "--key-file", kKey}, "", 2, "looks like a key"},
        {{"compute", kKey}, "", 2, "looks like a key"},
        {{"compute", "--key", kKey, "--method", kKey}, "", 2, "--method: (not shown"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", kKey + "/x"},
         "",
         2,
         "--device-name: holds"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", kKey},
         "",
         2,
         "--device-name: identifier is the key"},
        {{"compute", "--kye=" + kKey}, "", 2, "unknown option \"--kye\" (its value is not shown)"},
        {{"compute", "--kye=c2Vj"}, "", 2, "unknown option \"--kye\" (its value is not shown)"},
        {{"compute", "--kye", kKey},
         "",
         2,
         "unknown option \"--kye\"; did you mean --key? (see --help)"},
        {{"compute", "--key", kKey, "--key", kKey}, "", 2, "--key is given more than once"},
        {{"compute", "--key", kKey, "--type", "user", "--user-id", "42", "--product-id", "P1"},
         "",
         2,
         "--product-id: not signed by a token of this type, which would drop it: a user token "
         "signs --user-id"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", "d", "--group-id", "g"},
         "",
         2,
         "--group-id: not signed by a token of this type, which would drop it: a mqtt token signs "
         "--product-id and --device-name"},
        // Expiries at and past every limit.
        {{"compute", "--key", kKey, "--et", ""}, "", 2, "--et: not a number of seconds"},
        {{"compute", "--key", kKey, "--et", "4294967296"}, "", 2, "seconds from 0 to 4294967295"},
        {{"compute", "--key", kKey, "--expires-in", "90x"}, "", 2, "\"90x\": not a lifetime"},
        {{"compute", "--key", kKey, "--expires-in", "10000w"}, "", 2, "it ends after 2106-02-07"},
        {{"frob"}, "", 2, "\"frob\" is not a subcommand"},
        {{"comptue"},
         "",
         2,
         "\"comptue\" is not a subcommand (they are compute, inspect, verify, batch); did you mean "
         "compute?"},
        {{"compute", "--key", kKey, "--et", "-1"}, "", 2, "--et"},
        {{"compute", "--key", kKey, "--expires", ""}, "", 2, "--expires: not a date"},
        {{"compute", "--key", kKey, "--expires", "1970-01-01"}, "", 2, "out of range"},
        {{"compute", "--key", kKey, "--expires", "2106-02-08"}, "", 2, "out of range"},
        {{"compute", "--key", kKey, "--expires", "2023-02-29"}, "", 2, "not a calendar date"},
        {{"compute", "--key", kKey, "--expires", "2030-1-1"}, "", 2, "YYYY-MM-DD"},
        // Identifiers the engine refuses.
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", "a\nb"},
         "",
         2,
         "--device-name: not UTF-8"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", "\xff"},
         "",
         2,
         "--device-name: not UTF-8"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", std::string(600, 'd')},
         "",
         2,
         "--device-name: string to sign too long"},
        // Nothing is signed for an identity no one named, and a short key is named as such.
        {{"compute", "--key", kKey}, "", 2, "--product-id and --device-name are required"},
        {{"compute", "--key", "YWJj", "--type", "user", "--user-id", "u"},
         "",
         0,
         "warning: the key from --key is shorter than 16 bytes",
         true,
         "version=2020-05-29&res=userid%2Fu&"},
        // Tokens.
        {{"inspect"}, "version=2018-10-31&res=x", 2, "et: missing"},
        {{"inspect"},
         lowerCaseEscape,
         0,
         "",
         true,
         "res: \"%2f\" at byte 45 is an escape in small letters: tokens write \"%2F\" (the same "
         "value: accepted)"},
        {{"inspect"},
         unescapedSlash,
         0,
         "",
         true,
         "res: \"/\" at byte 45 is not escaped: tokens write it as \"%2F\" (the same value: "
         "accepted)"},
        {{"inspect"},
         kDefaultsToken + "\n" + kDefaultsToken + "\n",
         2,
         "two tokens were given (the second starts at byte 126): give one at a time"},
        {{"inspect"}, std::string(70000, 'x'), 2, "too large to be a token"},
        {{"inspect"}, many, 2, "more problems"},
        {{"inspect", kKey}, "", 2, "looks like a key, not a token"},
        {{"verify", "--key", kKey}, "version=2018-10-31", 2, "cannot be read"},
        {{"verify", "--key-file", "-", "-"}, kKey, 2, "would both read standard input"},
        {{"inspect", "-"}, kDefaultsToken, 0, "", true, "problems  none"},
        // CSV files: identifiers from their columns or options, never from a sample.
        {{"batch", "--key", kKey},
         "product_id,Device Name,serial\nP1,d-01,111\nP1,d-02,222\n",
         0,
         "",
         true,
         "product_id,Device Name,serial,token\nP1,d-01,111,version=2018-10-31&res=products%2FP1%"
         "2Fdevices%2Fd-01&"},
        {{"batch", "--key", kKey},
         "Product ID,serial\nP1,1\n",
         2,
         "header (line 1): no device_name column, and no --device-name to fill it, for type mqtt; "
         "the header names \"Product ID\", \"serial\""},
        {{"batch", "--key", kKey},
         "PRODUCT_ID,device-name\nP1,\n",
         2,
         "line 2: device_name is required for type mqtt: the cell is blank and --device-name is "
         "not given",
         false},
        {{"batch", "--key", kKey},
         "type,user_id\nuser,\n",
         2,
         "line 2: user_id is required for type user",
         false},
        {{"batch", "--key", kKey},
         "product_id,device_name,note\nP1,d1,\"a\r\nb\"\n,,\n",
         0,
         "line 4: blank line skipped",
         true,
         "P1,d1,\"a\r\nb\",version="},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "",
         2,
         "empty; the first line must name the columns"},
        {{"batch", "--key-file", "-"}, kKey, 2, "would both read standard input"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey, dir}, "", 2, "is a directory"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey, TempPath("missing.csv")},
         "",
         2,
         "No such file or directory"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "colour\nred\n",
         2,
         "no column the program reads"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "\"a\rb\",\"A\rB\"\n",
         2,
         "column \"A\\x0DB\" appears twice"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "et,et\n1,2\n",
         2,
         "column \"et\" appears twice"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "d1,1,extra\n",
         2,
         "the row has 3 fields",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "d1\n",
         2,
         "the row has 1 field;",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "d\"1,1\n",
         2,
         "malformed quoting",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "\"d1,1\nd2,1\n",
         2,
         "the 2 lines from here",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "caf\xe9,1\n",
         2,
         "device_name: not UTF-8",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + std::string("d\0x,1\n", 6),
         2,
         "device_name: not UTF-8",
         false},
        // A quoted value is cut between characters, never inside one.
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         chinese + "," + chinese + "\n",
         2,
         "appears twice"},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + longLine + ",1\n",
         2,
         "longer than 64 KiB",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "\xef\xbb\xbf" + header + "d1,1\n",
         0,
         "",
         true,
         lfOutput},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "device_name,et\rd1,1\r",
         0,
         "",
         true,
         lfOutput},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "device_name,et\r\nd1,1\r\n",
         0,
         "",
         true,
         lfOutput},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + "d1,1\n",
         0,
         "",
         true,
         lfOutput},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey, "--crlf"},
         header + "d1,1\n",
         0,
         "",
         true,
         "device_name,et,token\r\nd1,1,version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%"
         "2Fd1"},
        // A row that gives two expiries contradicts itself.
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "device_name,expires,et\nd1,2030-01-01,5\n",
         2,
         "line 2: expires and et both give an expiry",
         false},
        // A key where an identifier or any other cell belongs: refused, and never in the output.
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         header + kKey + ",1\n",
         2,
         "device_name: identifier is the key",
         false},
        {{"batch", "--product-id", "TQ5378xxxx"},
         "device_name,key\n " + kKey + "," + kKey + "\n",
         2,
         "line 2: device_name: identifier is the key",
         false},
        {{"batch", "--product-id", "TQ5378xxxx", "--key", kKey},
         "device_name,Secret\nd1," + kKey + "\n",
         2,
         "line 2: Secret: holds the key",
         false},
        // A key cell where another column's value belongs never reaches the output.
        {{"batch", "--product-id", "TQ5378xxxx"},
         "device_name,key\nd,1," + kKey + "\n",
         2,
         "the row has 3 fields",
         false},
    };
    for (const Case& c : cases) {
        // back() needs at least one argument, so no row may have an empty list. The cuts keep
        // inputs of up to 200000 bytes out of the failure report; substr from 0 is valid even on
        // an empty string.
        SCOPED_TRACE(c.args.back().substr(0, 30) + " / " + c.input.substr(0, 30));
        const ProcessResult r = RunMiravelToken(c.args, {{}, c.input});
        // The checks are EXPECT, not ASSERT, so one failing row does not hide the others, and the
        // search for the key still runs on a row that has already failed.
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 300);
        if (c.oneLine && !c.message.empty()) {
            // The first newline being the last byte means exactly one complete line. On an empty
            // stderr both sides would be npos and compare equal, but the check for the message
            // above has then already failed.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err.substr(0, 300);
        }
        // Applies to all of stderr in each row, so raw bytes from the input, such as the \xff
        // device name, may not be echoed as they are.
        EXPECT_TRUE(IsUtf8(r.err)) << "a message cut a character in two: " << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            // Measured per line, because a batch run may rightly print several. The report itself
            // shows only the first 100 bytes.
            EXPECT_LT(line.size(), 600u) << "a message quotes too much: " << line.substr(0, 100);
        }
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out.substr(0, 300);
        // Stdout matters as much as stderr: batch copies its input columns to the output, so a key
        // in a wrong cell could come out there.
        for (const std::string* stream : {&r.out, &r.err}) {
            EXPECT_EQ(stream->find(kKey), std::string::npos) << "the key's text: " << *stream;
            EXPECT_EQ(stream->find(kKeyBytes), std::string::npos) << "the key's bytes";
        }
    }
}

}  // namespace
}  // namespace miraveltoken::test
