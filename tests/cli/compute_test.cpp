// `miraveltoken compute` end to end: the token on stdout, exit codes and messages.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "process.h"
#include "sample_tokens.h"

namespace miraveltoken::test {
namespace {

// base64("placeholder-key-not-a-real-key!!"); expected tokens come from Python's hmac module.
const std::string kKey = kPlaceholderKey;

// Writes content byte for byte and returns the path. The unnamed stream is destroyed at the end of
// its statement, so the file is complete before the caller uses it. Using a name again replaces
// the earlier file, which the wrapped-key loop relies on.
std::string TempFile(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(Compute, PrintsTheTokenOfTheOpeningDefaultsAndWarnsThatItHasExpired) {
    // Four expiries are tried in turn: a past time, the epoch itself, the present second and an
    // hour ahead. All exit with 0, because an expired token earns a warning and is not an error.
    const ProcessResult r =
        RunMiravelToken(ForSampleDevice({"compute", "--key", kKey, "--et", "1697990400"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, kDefaultsToken + "\n");
    EXPECT_EQ(r.err.rfind("miraveltoken: warning: the token has already expired: it expired ", 0),
              0u)
        << r.err;
    // The first line break is also the last character, so the warning is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    const ProcessResult stale =
        RunMiravelToken(ForSampleDevice({"compute", "--key", kKey, "--et", "0"}));
    EXPECT_EQ(stale.exitCode, 0) << stale.err;
    EXPECT_NE(stale.err.find("has already expired: it expired "), std::string::npos) << stale.err;
    // A lifetime of zero has its own wording, since the token is not yet in the past when it is
    // made.
    const ProcessResult now =
        RunMiravelToken(ForSampleDevice({"compute", "--key", kKey, "--expires-in", "0s"}));
    EXPECT_EQ(now.exitCode, 0) << now.err;
    EXPECT_NE(now.err.find("warning: the token expires within a second, before it can be used"),
              std::string::npos)
        << now.err;
    const ProcessResult future =
        RunMiravelToken(ForSampleDevice({"compute", "--key", kKey, "--expires-in", "1h"}));
    EXPECT_EQ(future.exitCode, 0) << future.err;
    // A token that is still good must leave stderr empty, so scripts can treat any text there as
    // worth reading.
    EXPECT_EQ(future.err, "");
}

TEST(Compute, TakesTheKeyFromOptionFileStdinOrEnvironmentTrimmed) {
    const std::string keyFile = TempFile("key.txt", "  " + kKey + "\r\n");
    // The three bytes in front are the UTF-8 byte order mark that some editors add. They are not
    // Base64 characters, so the key is accepted only if they are skipped.
    const std::string withByteOrderMark = TempFile("key-bom.txt", "\xEF\xBB\xBF" + kKey + "\n");
    const std::vector<std::string> et = {"--et", "1697990400"};
    struct Case {
        std::vector<std::string> args;
        ProcessOptions options;
    };
    // In the process options the first member holds environment variables and the second the text
    // for standard input. Every source must lead to the same token, whatever spaces, line ends or
    // mark surround the key.
    const Case cases[] = {
        {{"--key", " " + kKey + " "}, {}},
        {{"--key-file", keyFile}, {}},
        {{"--key-file", withByteOrderMark}, {}},
        {{"--key-file", "-"}, {{}, kKey + "\n"}},
        {{}, {{{"MIRAVELTOKEN_KEY", kKey}}, ""}},
        {{"--key", kKey}, {{{"MIRAVELTOKEN_KEY", "b3RoZXI="}}, ""}},  // the option wins
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"compute"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), et.begin(), et.end());
        const ProcessResult r = RunMiravelToken(ForSampleDevice(args), c.options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The label args[1] is the option under test, such as --key-file; for the case with only
        // an environment variable it is --et.
        EXPECT_EQ(r.out, kDefaultsToken + "\n") << args[1];
    }
    // A variable that is set but empty counts as no key, and the message says so, which points the
    // user to the variable rather than to a missing option.
    const ProcessResult empty = RunMiravelToken({"compute"}, {{{"MIRAVELTOKEN_KEY", ""}}, ""});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_NE(empty.err.find("no key given: MIRAVELTOKEN_KEY is set but empty"), std::string::npos)
        << empty.err;
}

TEST(Compute, ReadsAKeyFileWrappedOverLinesAtAnyWidth) {
    // 60 bytes: 80 Base64 characters, which base64(1) wraps at 76 (or -w N) and openssl at 64.
    const std::string longKey =
        "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
    // The list ends with --key-file so that the lambda below only has to append a path as its
    // value.
    const std::vector<std::string> args = {"compute", "--product-id", "P", "--device-name",
                                           "d",       "--et",         "1", "--key-file"};
    const auto tokenWith = [&args](const std::string& keyFile) {
        std::vector<std::string> withFile = args;
        withFile.push_back(keyFile);
        return RunMiravelToken(withFile);
    };
    // The key passed in one piece gives the reference token. The assertion stops the test here if
    // that fails, since comparing wrapped files with it would then mean nothing.
    const ProcessResult whole = RunMiravelToken(
        {"compute", "--product-id", "P", "--device-name", "d", "--et", "1", "--key", longKey});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    // These widths are all multiples of 4, and several leave a short last line: 64 splits the 80
    // characters into 64 and 16, and 76 into 76 and 4.
    for (const std::size_t width : {4, 8, 20, 40, 64, 76}) {
        std::string lines;
        for (std::size_t at = 0; at < longKey.size(); at += width) {
            // Mixes both line ends within one file. At width 4 the offsets 0, 4, 8 and 12 give
            // CRLF, LF, LF and CRLF.
            lines += longKey.substr(at, width) + (at % 3 == 0 ? "\r\n" : "\n");
        }
        const ProcessResult wrapped = tokenWith(TempFile("wrapped.key", lines));
        EXPECT_EQ(wrapped.exitCode, 0) << wrapped.err;
        EXPECT_EQ(wrapped.out, whole.out) << width;
    }
    // Two keys on two lines (32 bytes each, so padded) are not one key, nor are lines of
    // differing widths; a key too long says how long it is.
    const std::string key32 = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXY=";
    // The second text is the subtle one. Its lines of 20 and 24 characters would join into 44, a
    // valid Base64 length, so only the longer second line shows that this is not one wrapped key.
    // The first text joins into 88 characters with padding in the middle, so either of two
    // messages is acceptable.
    for (const std::string& text : {key32 + "\n" + key32 + "\n",
                                    longKey.substr(0, 20) + "\n" + longKey.substr(20, 24) + "\n"}) {
        const ProcessResult two = tokenWith(TempFile("two.key", text));
        EXPECT_EQ(two.exitCode, 2) << text;
        EXPECT_TRUE(two.err.find("not Base64") != std::string::npos ||
                    two.err.find("key too long") != std::string::npos)
            << two.err;
    }
    // Four more characters on the same line make 84, and the message must give that actual length
    // beside the limit.
    const ProcessResult tooLong = tokenWith(TempFile("long.key", longKey + "AAAA\n"));
    EXPECT_NE(tooLong.err.find("key too long: a key is at most 80 Base64 characters (60 bytes); "
                               "this one has 84"),
              std::string::npos)
        << tooLong.err;
}

TEST(Compute, TrimsFieldsAndPassesTypesAndMethodsToTheEngine) {
    struct Case {
        std::vector<std::string> args;
        std::string token;
    };
    // Spaces, tabs and line breaks around a value are trimmed before it is checked or signed. In
    // the expected tokens the slashes in res and the +, / and = of the Base64 signature are
    // percent-encoded as %2F, %2B and %3D.
    const Case cases[] = {
        {{"--product-id", " TQ5378xxxx\t", "--device-name", "\n xxx-0001 ", "--method", " md5 "},
         kDefaultsToken},
        {{"--type", "user", "--user-id", "42", "--method", "sha1"},
         "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha1&"
         "sign=oxslhJMLDE79%2B6rtqPwpBohqUA4%3D"},
        {{"--type", "group", "--project-id", "p", "--group-id", "g", "--method", "sha256"},
         "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=sha256&"
         "sign=JPryHt%2BcebLUYkMX%2F22IUTECsDn6iqVqtMBvrvIRlgI%3D"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"compute", "--key", kKey, "--et", "1697990400"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = RunMiravelToken(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.token + "\n");
    }
    // Only the outer spaces go; the inner one is part of the name and is encoded as %20, not as a
    // plus sign. No expiry is given, so the match stops at "et=", before the value that depends on
    // the clock.
    const ProcessResult inner =
        RunMiravelToken({"compute", "--key", kKey, "--product-id", "P", "--device-name", " a b "});
    EXPECT_NE(inner.out.find("%2Fdevices%2Fa%20b&et="), std::string::npos) << inner.out;
}

TEST(Compute, ExpiryDateIsMidnightChinaStandardTimeWhateverTheTimeZone) {
    // The zones run from UTC+14 at Kiritimati to UTC-12, as the sign in Etc/GMT names is reversed.
    // Midnight on 2023-10-23 at UTC+8 is 16:00 UTC the day before, which is 1697990400 in every
    // one of them.
    for (const char* tz :
         {"UTC", "Asia/Shanghai", "America/Los_Angeles", "Pacific/Kiritimati", "Etc/GMT+12"}) {
        const ProcessResult r =
            RunMiravelToken(ForSampleDevice({"compute", "--key", kKey, "--expires", "2023-10-23"}),
                            {{{"TZ", tz}}, ""});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("&et=1697990400&"), std::string::npos) << tz << ": " << r.out;
    }
}

TEST(Compute, DefaultExpiryIsTheLocalDateAYearAhead) {
    // In UTC the local date is the UTC date, so the expected value needs no time-zone data.
    const std::time_t later = std::time(nullptr) + 365 * 24 * 3600;
    // Integer division drops the time of day. For example, 1697990400 gives day 19652, whose UTC
    // midnight is 1697932800; taking off 8 hours gives 1697904000, midnight of the same date in
    // China.
    const long long days = later / 86400;
    const std::string expected = "&et=" + std::to_string(days * 86400 - 8 * 3600) + "&";
    const ProcessResult r =
        RunMiravelToken(ForSampleDevice({"compute", "--key", kKey}), {{{"TZ", "UTC"}}, ""});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << " lacks " << expected;
}

// Every case must give exit code 2, the right message and an empty stdout. The limits follow from
// et being 0 to 4294967295: 1970-01-01 at midnight in China is 8 hours before the epoch, so
// negative, while 2106-02-08 begins there at 16:00 UTC on 7 February, hours after the largest
// value.
TEST(Compute, RefusesBadInputWithExitCode2AMessageAndNoToken) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string longName(500, 'n');
    // Many cases have more than one thing wrong, so they also fix which is reported first. A bad
    // key or expiry is named even though no product or device is given, and 82 characters are
    // called too long although 82 is not a multiple of 4 either. Identifiers are compared with the
    // key after trimming, and repeating --key is refused even when both values agree.
    const Case cases[] = {
        {{"compute"}, "no key given"},
        {{"compute", "--key", ""}, "key from --key: empty"},
        {{"compute", "--key", "  "}, "key from --key: empty"},
        {{"compute", "--key", "YWJ"}, "not Base64"},
        {{"compute", "--key", "YW-j"}, "not Base64"},
        {{"compute", "--key", "YQ==YWJj"}, "not Base64"},
        {{"compute", "--key", std::string(82, 'A')}, "too long"},
        {{"compute", "--key", std::string(200, 'A')}, "too long"},
        {{"compute", "--key-file", "/nonexistent/key"},
         "--key-file /nonexistent/key: cannot be opened"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", longName},
         "--device-name: string to sign too long"},
        // Nothing is signed for an identity no one named.
        {{"compute", "--key", kKey}, "--product-id and --device-name are required for --type mqtt"},
        {{"compute", "--key", kKey, "--product-id", "P1"},
         "--device-name is required for --type mqtt"},
        {{"compute", "--key", kKey, "--product-id", " ", "--device-name", "d"},
         "--product-id is required for --type mqtt"},
        {{"compute", "--key", kKey, "--type", "user"}, "--user-id is required for --type user"},
        {{"compute", "--key", kKey, "--type", "group", "--group-id", "g"},
         "--project-id is required for --type group"},
        {{"compute", "--key", kKey, "--type", "user", "--user-id", "a/b"},
         "--user-id: holds a slash"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", "a\nb"},
         "--device-name: not UTF-8 or holds"},
        {{"compute", "--key", kKey, "--et", ""}, "--et: not a number of seconds"},
        {{"compute", "--key", kKey, "--et", "1e9"}, "--et \"1e9\": not a number of seconds"},
        {{"compute", "--key", kKey, "--key", kKey}, "--key is given more than once; give it once"},
        {{"compute", "--key", kKey, "--product-id", "P", "--device-name", kKey},
         "--device-name: identifier is the key"},
        {{"compute", "--key", kKey, "--type", "user", "--user-id", " " + kKey},
         "--user-id: identifier is the key"},
        {{"compute", "--key", kKey, "--expires", ""}, "--expires: not a date"},
        {{"compute", "--key", kKey, "--method", "SHA1"}, "--method: SHA1 not in {md5,sha1,sha256}"},
        {{"compute", "--key", kKey, "--type", "device"}, "--type: device not in {mqtt,user,group}"},
        {{"compute", "--key", kKey, "--expires", "2023-02-30"}, "not a calendar date"},
        {{"compute", "--key", kKey, "--expires", "2023-13-01"}, "not a calendar date"},
        {{"compute", "--key", kKey, "--expires", "1970-01-01"}, "out of range"},
        {{"compute", "--key", kKey, "--expires", "2106-02-08"}, "out of range"},
        {{"compute", "--key", kKey, "--expires", "23-10-23"}, "YYYY-MM-DD"},
        {{"compute", "--key", kKey, "--et", "4294967296"}, "seconds from 0 to 4294967295"},
        {{"compute", "--key", kKey, "--et", "12a"}, "seconds from 0 to 4294967295"},
        {{"compute", "--key", kKey, "--et", "1", "--expires", "2030-01-01"},
         "give --expires or --et, not both"},
        {{"compute", "--key", kKey, "--key-file", "k"}, "give --key or --key-file, not both"},
        {{"compute", "--key", kKey, "--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"compute", "--key", kKey, "stray"}, "unexpected argument \"stray\""},
        {{}, "subcommand"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = RunMiravelToken(c.args);
        // back() on an empty vector is undefined, and the last case passes no arguments at all.
        const std::string what = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(r.exitCode, 2) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        // Several cases pass the key as an identifier or twice over, where quoting the bad value
        // would print it.
        EXPECT_EQ(r.err.find(kKey), std::string::npos) << "the key leaked: " << r.err;
        // The overlong keys are runs of the letter A, which the check for kKey cannot see, so
        // eight in a row stand for a leak of those.
        EXPECT_EQ(r.err.find("AAAAAAAA"), std::string::npos) << "the key leaked: " << r.err;
    }
}

// A script that asks for JSON gets a refusal as JSON too: the engine's code and the option.
TEST(Compute, JsonRefusalsCarryTheEnginesCode) {
    struct Case {
        std::vector<std::string> args;
        const char* code;
        const char* field;
    };
    const std::vector<std::string> device = {"--product-id", "P", "--device-name", "d"};
    // Puts the JSON switch and a valid key in front of the arguments a case adds, so that the
    // refusal comes from those arguments.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"compute", "--json", "--key", kKey};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // An identifier that the chosen type does not sign, such as a product with type user, is
    // refused rather than ignored. The last case spells out its arguments because it needs a bad
    // key, and its field is plain "key" where the others name an option.
    const Case cases[] = {
        {with({"--product-id", "P"}), "empty_identifier", "--device-name"},
        {with({"--type", "user", "--user-id", "a/b"}), "identifier_has_slash", "--user-id"},
        {with({"--type", "user", "--user-id", "42", "--product-id", "P1"}), "identifier_not_signed",
         "--product-id"},
        {with({"--product-id", "P", "--device-name", kKey}), "identifier_is_key", "--device-name"},
        {with({"--product-id", "P", "--device-name", "d", "--et", "1e9"}), "not_seconds", "--et"},
        {with({"--product-id", "P", "--device-name", "d", "--expires", "2023-02-30"}),
         "date_impossible", "--expires"},
        {with({"--product-id", "P", "--device-name", "d", "--expires-in", "90x"}), "not_a_lifetime",
         "--expires-in"},
        {{"compute", "--json", "--key", "YWJ", "--product-id", "P", "--device-name", "d"},
         "key_not_base64",
         "key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const ProcessResult r = RunMiravelToken(c.args);
        EXPECT_EQ(r.exitCode, 2);
        // Unlike a plain refusal, which leaves stdout empty, this one must put a JSON object
        // there. parse throws on anything else, which fails the test.
        const nlohmann::json json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json["error"]["code"], c.code) << r.out;
        EXPECT_EQ(json["error"]["field"], c.field) << r.out;
        // The message goes to stderr as well, so people and scripts are told the same thing.
        EXPECT_NE(r.err.find(json["error"]["message"].get<std::string>()), std::string::npos);
        EXPECT_EQ(r.out.find(kKey), std::string::npos) << "the key leaked: " << r.out;
    }
}

TEST(Compute, HelpWorksAndDocumentsTheExitCodes) {
    const ProcessResult top = RunMiravelToken({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("Exit codes"), std::string::npos);
    const ProcessResult sub = RunMiravelToken({"compute", "--help"});
    EXPECT_EQ(sub.exitCode, 0);
    for (const char* option : {"--type", "--product-id", "--key-file", "--expires", "--et"}) {
        EXPECT_NE(sub.out.find(option), std::string::npos) << option;
    }
    // Help must not show these identifiers, because a reader could take them for defaults, while
    // the program requires the user to name a device.
    for (const char* sample : {"TQ5378xxxx", "xxx-0001"}) {
        EXPECT_EQ(sub.out.find(sample), std::string::npos) << "a sample identifier as a default";
    }
}

// The exit codes are documented once, in the program; the command line's page shows the same
// table.
TEST(Compute, TheDocumentationListsTheExitCodesOfHelp) {
    const ProcessResult help = RunMiravelToken({"--help"});
    // The path starts at the source directory set by the build, so the test does not depend on
    // where it is run.
    std::ifstream readme(std::string(MIRAVEL_SOURCE_DIR) + "/docs/command-line.md");
    std::string line;
    std::string table;
    while (std::getline(readme, line)) {
        // Picks the table rows that start with a one-digit code, such as "| 2 | bad input |".
        // Heading and separator rows have no digit in the third place. The length is tested first,
        // so the indexes stay within the line.
        if (line.rfind("| ", 0) == 0 && line.size() > 4 && std::isdigit(line[2]) &&
            line[3] == ' ') {
            // Rebuilds the row as help prints it. The text starts at index 6 and the closing " |"
            // takes 2 characters, so 8 are taken off: a 17-character row leaves the 9 of "bad
            // input". The table must therefore keep single spaces around its cells.
            table += "  " + line.substr(2, 1) + "  " + line.substr(6, line.size() - 8) + "\n";
        }
    }
    // If the page cannot be opened, the loop reads nothing and the table stays empty; the search
    // below would then match the heading alone.
    EXPECT_FALSE(table.empty());
    // The rows are searched for as one block right after the heading, so their order and wording
    // must agree with help, not just the codes.
    EXPECT_NE(help.out.find("Exit codes:\n" + table), std::string::npos) << table << help.out;
}

}  // namespace
}  // namespace miraveltoken::test
