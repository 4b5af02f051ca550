// `inspect` and `verify` end to end: reports, verdicts, exit codes and messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "process.h"
#include "sample_tokens.h"

namespace miraveltoken::test {
namespace {

// Runs the program as a user would and checks the exit codes, output and messages of compute,
// inspect, verify and batch. Tokens come from compute at run time or are edited from one fixed
// expired token, so the commands are also checked against one another. In the verify cases, exit
// code 0 means a valid token, 1 a signature that does not match, 2 input that cannot be used and 3
// a matching signature on an expired token. ExpectTokenShape holds the JSON of the commands to one
// table of keys and types.
const std::string kKey = kPlaceholderKey;
// Expired in 2023; the second one (2106-02-07) will not expire in anyone's career.
const std::string kExpiredToken =
    "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
    "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D";

// Asks compute for the token, so a failure there shows up here first. Type "user" gets a user id
// and any other type the sample device's identifiers, so only device types fit besides it.
// Midnight of 2106-02-07 at UTC+8 is about 14 hours below the largest 32-bit et.
std::string LongLivedToken(const std::string& type = "mqtt") {
    const std::vector<std::string> args = {"compute", "--key",     kKey,        "--type",
                                           type,      "--expires", "2106-02-07"};
    std::vector<std::string> user = args;
    user.insert(user.end(), {"--user-id", "42"});
    const ProcessResult r = RunMiravelToken(type == "user" ? user : ForSampleDevice(args));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Cuts the newline that ends compute's output. If nothing was printed, the subtraction wraps
    // to the largest size and substr returns an empty string.
    return r.out.substr(0, r.out.size() - 1);
}

// Changes the first occurrence only. The text must contain from: otherwise find returns npos and
// replace throws std::out_of_range, so an edit that no longer applies cannot pass unnoticed.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(ComputeJson, HoldsEveryFieldUnescapedAndNeverTheKey) {
    const ProcessResult r =
        RunMiravelToken({"compute", "--key", kKey, "--et", "1697990400", "--product-id",
                         "TQ5378xxxx", "--device-name", "a b", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["res"], "products/TQ5378xxxx/devices/a b");
    EXPECT_EQ(json["et"], 1697990400);
    EXPECT_EQ(json["expiry"]["utc"], "2023-10-22T16:00:00Z");
    EXPECT_EQ(json["method"], "md5");
    EXPECT_EQ(json["version"], "2018-10-31");
    // The signed text is et, method, res and version, joined by newlines with none at the end. It
    // holds the device name as "a b", while the token below carries it as "a%20b".
    EXPECT_EQ(json["string_to_sign"],
              "1697990400\nmd5\nproducts/TQ5378xxxx/devices/a b\n2018-10-31");
    // An MD5 digest has 16 bytes, which Base64 writes as 24 characters, two of them padding.
    EXPECT_EQ(json["sign"].get<std::string>().size(), 24u);
    EXPECT_NE(json["token"].get<std::string>().find("devices%2Fa%20b&"), std::string::npos);
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

TEST(Inspect, ReportsFieldsAndExpiryOfATokenFromArgumentOrStdin) {
    const ProcessResult text = RunMiravelToken({"inspect", kExpiredToken});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    // The labels are matched with their column spacing, so a change of layout fails here too. What
    // follows "expired" on the status line is not checked.
    for (const char* expected :
         {"res       products/TQ5378xxxx/devices/xxx-0001 (MQTT password of a device)",
          "UTC       2023-10-22T16:00:00Z", "UTC+8     2023-10-23T00:00:00+08:00",
          "status    expired ", "sign      3zJnDh3IEZkS1v5qzlVPDw==", "problems  none"}) {
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
    }

    // With no token argument the token is read from standard input, and the newline that a pipe
    // such as echo leaves at its end must not count as part of it.
    const ProcessResult json =
        RunMiravelToken({"inspect", "--json"}, {{}, LongLivedToken("user") + "\n"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["type"], "user");
    EXPECT_EQ(report["res"], "userid/42");
    EXPECT_EQ(report["expiry"]["utc_plus_8"], "2106-02-07T00:00:00+08:00");
    EXPECT_EQ(report["expiry"]["expired"], false);
    EXPECT_TRUE(report["well_formed"].get<bool>());
}

TEST(Inspect, ExitsTwoForTokensThatCannotBeReadOrAreNotThisSystems) {
    struct Case {
        std::string token;
        // False when the fields cannot be taken from the token at all, true when they can be but
        // break a rule. Both exit with 2; the flag decides where the text message is expected.
        bool readable;
        std::string message;
    };
    // The first 40 characters end inside res, just after "TQ5378", so et is gone. With method
    // changed to sha1 the signature keeps its 24 characters, where SHA-1's 20 bytes need 28.
    // Version 2020-05-29 is a known one, but it belongs to user and group tokens and not to a
    // device path.
    const Case cases[] = {
        {"", false, "the token is empty"},
        {kExpiredToken.substr(0, 40), false, "et: missing"},
        {Replace(kExpiredToken, "%3D%3D", "%3D%3"), false, "broken %-escape"},
        {Replace(kExpiredToken, "xxx-0001", "\xff"), false, "not UTF-8"},
        {kExpiredToken + "&res=x", false, "appears more than once"},
        {"res=products%2Fp%2Fdevices%2Fd&version=2018-10-31&et=1&method=md5&"
         "sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D",
         true, "out of order"},
        {Replace(kExpiredToken, "method=md5", "method=sha1"), true, "sign: 24 characters"},
        {Replace(kExpiredToken, "2018-10-31", "2020-05-29"), true, "does not fit res"},
        {kExpiredToken + "&nonce=1", true, "not a field of tokens"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult text = RunMiravelToken({"inspect"}, {{}, c.token});
        EXPECT_EQ(text.exitCode, 2);
        // A readable token gets its report, problems included, on standard output; an unreadable
        // one gets only a message on standard error.
        const std::string& where = c.readable ? text.out : text.err;
        EXPECT_NE(where.find(c.message), std::string::npos) << text.out << text.err;
        const ProcessResult json = RunMiravelToken({"inspect", "--json"}, {{}, c.token});
        EXPECT_EQ(json.exitCode, 2);
        // In JSON mode the report goes to standard output even for an unreadable token, so a
        // script can parse the reason whatever the exit code.
        const auto report = nlohmann::json::parse(json.out);
        EXPECT_EQ(report["readable"], c.readable);
        EXPECT_NE(report["problems"].dump().find(c.message), std::string::npos);
    }
}

TEST(Verify, GivesItsVerdictInTheExitCode) {
    const std::string token = LongLivedToken();
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string out;
        std::string err;
    };
    // A key that is proper Base64 but the wrong one is a verdict, exit code 1, while "YWJ", three
    // characters long, cannot be decoded and is a usage error, exit code 2. Changing the device
    // name alters the signed res, so the old signature no longer matches. With "--key-file -" and
    // no token argument, key and token would compete for the same input, which is refused.
    const Case cases[] = {
        {{"verify", "--key", kKey, token}, "", 0, "valid: the signature matches", ""},
        {{"verify", "--key-file", "-"}, kKey, 2, "", "would both read standard input"},
        {{"verify", "--key", "b3RoZXI=", token},
         "",
         1,
         "invalid: the signature does not match",
         ""},
        {{"verify", "--key", kKey, Replace(token, "xxx-0001", "xxx-0002")}, "", 1, "invalid", ""},
        {{"verify", "--key", kKey}, kExpiredToken + "\n", 3, "expired: the signature matches", ""},
        {{"verify", "--key", kKey, "--ignore-expiry", kExpiredToken}, "", 0, "valid", ""},
        {{"verify", "--key", "YWJ", token}, "", 2, "", "not Base64"},
        {{"verify", token}, "", 2, "", "no key given"},
        {{"verify", "--key", kKey, kExpiredToken.substr(0, 30)}, "", 2, "", "missing"},
        // What inspect flags is not valid either, whatever the signature.
        {{"verify", "--key", kKey, Replace(kExpiredToken, "method=md5", "method=SHA1")},
         "",
         2,
         "",
         "the token is not valid: it holds what this system's tokens never hold"},
        {{"verify", "--key", kKey, kExpiredToken + "&extra=1"}, "", 2, "", "not a field of tokens"},
        // Another encoder's escaping is the same token.
        {{"verify", "--key", kKey, Replace(kExpiredToken, "%2Fdevices", "%2fdevices")},
         "",
         3,
         "expired: the signature matches",
         ""},
        {{"verify", "--key", kKey, Replace(kExpiredToken, "method=md5", "method=sha1")},
         "",
         2,
         "",
         "sign: 24 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult r = RunMiravelToken(c.args, {{}, c.input});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        // Standard output must begin with the expected text, while the message may stand anywhere
        // in standard error. An empty expectation matches whatever is there, so it does not say
        // that the stream is empty.
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Both streams are searched in every case, the failing ones included, since a message that
        // quotes its arguments could carry the key.
        EXPECT_EQ(r.out.find(kKey), std::string::npos) << "key leaked";
        EXPECT_EQ(r.err.find(kKey), std::string::npos) << "key leaked";
    }
    // A resource path of no known shape is quoted as it is, even where it looks like Base64.
    const ProcessResult group = RunMiravelToken(
        {"compute", "--key", kKey, "--type", "group", "--project-id", "pr", "--group-id", "g"});
    // The "&" in the pattern ties the match to the end of res, so "%2Fgroupid" is left alone. The
    // group id "g" becomes "g/1", one path segment more than a group's res has.
    const ProcessResult odd =
        RunMiravelToken({"verify", "--key", kKey,
                         Replace(group.out.substr(0, group.out.size() - 1), "%2Fg&", "%2Fg%2F1&")});
    EXPECT_NE(odd.err.find("res \"projectid/pr/groupid/g/1\": none of the shapes"),
              std::string::npos)
        << odd.err;

    const ProcessResult json = RunMiravelToken({"verify", "--json", "--key", kKey, kExpiredToken});
    EXPECT_EQ(json.exitCode, 3);
    const auto verdict = nlohmann::json::parse(json.out);
    // An expired token is not valid although its signature matches, so a script that needs the
    // cause must read the verdict and not only this flag.
    EXPECT_EQ(verdict["valid"], false);
    EXPECT_EQ(verdict["signature_matches"], true);
    EXPECT_EQ(verdict["verdict"], "expired");
    EXPECT_EQ(verdict["expiry"]["expired"], true);
}

// One shape for a token in every command's JSON: the same keys with the same types, so that a
// script reads all of them with one schema.
// A whole number is one type to a script, whichever sign it has.
nlohmann::json::value_t TypeOf(const nlohmann::json& value) {
    // The library parses 5 as number_unsigned and -5 as number_integer. Without this a field such
    // as seconds_left could change its type with its sign.
    return value.is_number_integer() ? nlohmann::json::value_t::number_integer : value.type();
}

// Compares whole maps, so a missing key, an unexpected key and a wrong type each fail. The caller
// passes the keys that its command adds in extra. The table is for device tokens: for a user token
// product_id would not be a string.
void ExpectTokenShape(const nlohmann::json& json,
                      const std::map<std::string, nlohmann::json::value_t>& extra) {
    using Type = nlohmann::json::value_t;
    std::map<std::string, Type> expected = {
        {"schema", Type::number_integer},
        {"token", Type::string},
        {"type", Type::string},
        {"version", Type::string},
        {"res", Type::string},
        {"et", Type::number_integer},
        {"expiry", Type::object},
        {"method", Type::string},
        {"sign", Type::string},
        // The sample device's scope: its identifiers, and null for the other types'.
        {"product_id", Type::string},
        {"device_name", Type::string},
        {"user_id", Type::null},
        {"project_id", Type::null},
        {"group_id", Type::null}};
    // insert keeps an entry that is already there, so extra can add keys but cannot loosen the
    // type of a shared one.
    expected.insert(extra.begin(), extra.end());
    std::map<std::string, Type> actual;
    for (const auto& [key, value] : json.items()) {
        actual[key] = TypeOf(value);
    }
    EXPECT_EQ(actual, expected) << json.dump(2);
    EXPECT_EQ(json["schema"], 1);
    std::map<std::string, Type> expiry;
    for (const auto& [key, value] : json["expiry"].items()) {
        expiry[key] = TypeOf(value);
    }
    const std::map<std::string, Type> expectedExpiry = {{"utc", Type::string},
                                                        {"utc_plus_8", Type::string},
                                                        {"expired", Type::boolean},
                                                        {"seconds_left", Type::number_integer}};
    EXPECT_EQ(expiry, expectedExpiry);
}

TEST(Json, EveryCommandPrintsTheSameTokenShape) {
    using Type = nlohmann::json::value_t;
    const ProcessResult compute = RunMiravelToken(
        ForSampleDevice({"compute", "--key", kKey, "--expires", "2030-01-01", "--json"}));
    ExpectTokenShape(nlohmann::json::parse(compute.out), {{"string_to_sign", Type::string}});
    // The token from compute goes to inspect and verify below, so the three reports describe the
    // same token.
    const std::string token = nlohmann::json::parse(compute.out)["token"];

    const ProcessResult inspect = RunMiravelToken({"inspect", "--json", token});
    ExpectTokenShape(nlohmann::json::parse(inspect.out), {{"readable", Type::boolean},
                                                          {"well_formed", Type::boolean},
                                                          {"problems", Type::array},
                                                          {"problem_details", Type::array},
                                                          {"notes", Type::array}});

    const ProcessResult verify = RunMiravelToken({"verify", "--json", "--key", kKey, token});
    ExpectTokenShape(nlohmann::json::parse(verify.out), {{"valid", Type::boolean},
                                                         {"signature_matches", Type::boolean},
                                                         {"verdict", Type::string},
                                                         {"readable", Type::boolean},
                                                         {"well_formed", Type::boolean},
                                                         {"problems", Type::array},
                                                         {"problem_details", Type::array},
                                                         {"notes", Type::array},
                                                         {"problem", Type::null}});

    // What cannot be read is the same object with null fields, from verify as from inspect.
    const ProcessResult unreadable = RunMiravelToken({"inspect", "--json", "password: " + token});
    const ProcessResult unverifiable =
        RunMiravelToken({"verify", "--json", "--key", kKey, "password: " + token});
    EXPECT_EQ(unreadable.exitCode, 2);
    EXPECT_EQ(unverifiable.exitCode, 2);
    // Verify's expected answer is inspect's own report with four keys set on top. Comparing whole
    // objects then also proves that the remaining fields agree, null ones included.
    nlohmann::json expected = nlohmann::json::parse(unreadable.out);
    expected["valid"] = false;
    // Null and not false: no signature was compared, so there is no result to give.
    expected["signature_matches"] = nullptr;
    expected["verdict"] = "malformed";
    expected["problem"] = expected["problem_details"][0];  // the first reason
    EXPECT_EQ(nlohmann::json::parse(unverifiable.out), expected) << unverifiable.out;
    EXPECT_TRUE(expected["res"].is_null());

    // One data row gives one line of JSON, so the whole output parses as a single document; a
    // second row would make parse throw. The product id comes from the option and the device name
    // from the column.
    const ProcessResult batch =
        RunMiravelToken({"batch", "--key", kKey, "--format", "jsonl", "--product-id", "P"},
                        {{}, "device_name\nd-1\n"});
    ExpectTokenShape(
        nlohmann::json::parse(batch.out),
        {{"line", Type::number_integer}, {"row", Type::object}, {"error", Type::null}});

    // A refused row's error carries the engine's code and the column, beside the message.
    const ProcessResult refused =
        RunMiravelToken({"batch", "--key", kKey, "--format", "jsonl", "--product-id", "P"},
                        {{}, "device_name\na/b\n"});
    // A slash in a device name would add a segment to the res path, so the row is refused. Its
    // line still appears in the output, with the error as an object where a good row has null.
    const nlohmann::json error = nlohmann::json::parse(refused.out)["error"];
    EXPECT_EQ(error["code"], "identifier_has_slash") << refused.out;
    EXPECT_EQ(error["field"], "device_name") << refused.out;
    // The same wording must reach both the row's JSON and standard error, so the two cannot drift
    // apart.
    EXPECT_NE(refused.err.find(error["message"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace miraveltoken::test
