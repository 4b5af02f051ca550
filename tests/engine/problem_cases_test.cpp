// The shared table of problem cases (tests/common/problem_cases.json), which the tests of every
// front end read, through the C++ interface and the C one: each input gets its code, on its
// field, pointing at its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <miraveltoken/miraveltoken.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace miraveltoken {
namespace {

// Runs a JSON table of inputs and expected outcomes through the engine and compares codes, fields
// and byte ranges. A test that walks the table traces the case it is in, so a failure names its
// input. Where both interfaces are covered, the C one gets its key through a callback that returns
// the context pointer, so the string behind that pointer must live until the call ends.
// Enumerators are cast between the interfaces in several places, which ties their numbers
// together.
const nlohmann::json& Cases() {
    // Parsed on first use and kept for the whole run. The parser throws on a file that cannot be
    // opened or is not JSON, so a test then fails instead of passing over no cases.
    static const nlohmann::json cases = [] {
        std::ifstream file(MIRAVEL_PROBLEM_CASES);
        return nlohmann::json::parse(file);
    }();
    return cases;
}

std::string NameOfCode(ProblemCode code) {
    return std::string(InfoOf(code).name);
}

// The C caller's lookup: the shared key for any scope, or none.
const char* SharedKey(void* context, const mt_request*) {
    return static_cast<const char*>(context);
}

// A case's code, field and bytes, as the problem (or note) gives them.
void ExpectCase(const Problem& found, const nlohmann::json& c, const std::string& token) {
    // A case must have all three keys read here: on a const JSON object, operator[] does not
    // insert a missing key and its behaviour is undefined.
    EXPECT_EQ(NameOfCode(found.code), c["code"]);
    EXPECT_EQ(NameOf(found.field), c["field"]);
    // Offset and length count bytes, not characters, and substr throws if the offset lies past the
    // token's end.
    EXPECT_EQ(token.substr(found.offset, found.length), c["at"]);
}

// The verdict of the C interface on a token, with the table's key for any scope, at now.
mt_verification VerifiedThroughC(const std::string& token, std::int64_t now) {
    const std::string key = Cases()["key"];
    mt_verification found = MT_VERIFICATION_INIT;
    // MT_OK says that the check ran, not that the token was accepted: malformed tokens give it
    // too, and the verdict tells them apart. The const_cast only fits the void* context; SharedKey
    // does not write through it.
    EXPECT_EQ(mt_verify_token(token.data(), token.size(), SharedKey, const_cast<char*>(key.c_str()),
                              now, nullptr, &found),
              MT_OK);
    return found;
}

TEST(ProblemCases, TokensReadTheSameThroughCppAndC) {
    for (const auto& c : Cases()["tokens"]) {
        const std::string token = c["token"];
        SCOPED_TRACE(c["code"].get<std::string>() + ": " + token.substr(0, 80));
        const ParsedToken parsed = ParseToken(token);
        EXPECT_EQ(parsed.readable(), c["readable"].get<bool>());
        // This has to stop the test, since front() on an empty vector is undefined.
        ASSERT_FALSE(parsed.problems.empty());
        // Only the first problem is compared, so a token with several faults is listed under the
        // one found first.
        ExpectCase(parsed.problems.front(), c, token);

        // The C finding of a malformed token is the reader's first problem, at the same place.
        const mt_verification found = VerifiedThroughC(token, 0);
        EXPECT_EQ(found.verdict, MT_VERDICT_MALFORMED);
        EXPECT_EQ(mt_problem_name(found.problem), c["code"]);
        EXPECT_EQ(mt_field_name(found.problem_field), c["field"]);
        EXPECT_EQ(token.substr(found.problem_offset, found.problem_length), c["at"]);
    }
}

// Another encoder's escaping decodes to the values signed: accepted, with where it differs noted.
TEST(ProblemCases, TokensEscapedOtherwiseVerify) {
    for (const auto& c : Cases()["escaped_otherwise"]) {
        const std::string token = c["token"];
        SCOPED_TRACE(token);
        const ParsedToken parsed = ParseToken(token);
        EXPECT_TRUE(parsed.wellFormed());
        // Exactly one note is expected, so a case should differ from the engine's own escaping in
        // one reported way.
        ASSERT_EQ(parsed.notes.size(), 1u);
        ExpectCase(parsed.notes.front(), c, token);
        EXPECT_EQ(VerifiedThroughC(token, 1697990400).verdict, MT_ACCEPTED);
    }
}

TEST(ProblemCases, RequestsAreRefusedWithTheirCodeOnTheirField) {
    for (const auto& c : Cases()["requests"]) {
        SCOPED_TRACE(c.dump());
        const auto& fields = c["request"];
        Request request;
        if (fields.contains("type")) {
            // An unknown name becomes the value 7, so that a request can still be built and
            // CheckRequest gets to judge it. A case that names no type keeps the default of
            // Request.
            request.type = AppTypeFromName(fields["type"].get<std::string>()).value_or(AppType{7});
        }
        if (fields.contains("method")) {
            request.method =
                MethodFromName(fields["method"].get<std::string>()).value_or(Method{7});
        }
        request.et = fields["et"];
        // Places 0 to 4 hold the identifiers and 5 the key. The array outlives the check, so the
        // request may refer to these texts without owning them.
        std::string texts[6];
        const Field named[] = {Field::ProductId, Field::DeviceName, Field::UserId, Field::ProjectId,
                               Field::GroupId};
        for (std::size_t i = 0; i < std::size(named); ++i) {
            // The table's keys are the engine's own field names. An absent one reads as empty, so
            // a renamed field would not stop the test here but show up as a wrong code or field.
            texts[i] = fields.value(std::string(NameOf(named[i])), "");
            SetIdentifier(request, named[i], texts[i]);
        }
        texts[5] = fields["key"];
        request.key = texts[5];
        const Problem problem = ProblemOf(CheckRequest(request));
        EXPECT_EQ(NameOfCode(problem.code), c["code"]);
        EXPECT_EQ(NameOf(problem.field), c["field"]);
    }
}

// The C interface's few words for a status or an expiry reading are its code's, in the table.
TEST(ProblemCases, TheCInterfacesTextsAreTheTablesBriefs) {
    // Relies on the C statuses running without gaps and having the same numbers as detail::Status.
    // A status added after the last one here needs a new upper bound, or its text goes unchecked.
    for (int status = MT_OK; status <= MT_ERROR_STRUCT_SIZE; ++status) {
        const ProblemCode code =
            ProblemOf(Refusal{static_cast<detail::Status>(status), Field::None}).code;
        ASSERT_FALSE(InfoOf(code).brief.empty()) << NameOfCode(code);
        EXPECT_EQ(mt_status_text(static_cast<mt_status>(status)), InfoOf(code).brief) << status;
    }
    // The same holds for the expiry readings, whose numbers must match those of ExpiryText.
    for (int reading = MT_EXPIRY_OK; reading <= MT_EXPIRY_UNKNOWN_FORM; ++reading) {
        const ProblemCode code = CodeOf(static_cast<ExpiryText>(reading));
        ASSERT_FALSE(InfoOf(code).brief.empty()) << NameOfCode(code);
        EXPECT_EQ(mt_expiry_reading_text(static_cast<mt_expiry_reading>(reading)),
                  InfoOf(code).brief);
    }
}

TEST(ProblemCases, ExpiryTextsGetTheirCode) {
    const std::pair<std::string, ExpiryForm> forms[] = {{"date", ExpiryForm::Date},
                                                        {"lifetime", ExpiryForm::Lifetime},
                                                        {"seconds", ExpiryForm::Seconds}};
    for (const auto& c : Cases()["expiries"]) {
        SCOPED_TRACE(c.dump());
        ExpiryForm form = ExpiryForm::Date;
        for (const auto& [name, value] : forms) {
            // Keeps the value whose name matches; a form that matches none of the three stays
            // Date.
            form = name == c["form"] ? value : form;
        }
        // ExpiryFromText needs somewhere to put its result, but only the code is compared here.
        std::uint32_t et = 0;
        EXPECT_EQ(
            NameOfCode(CodeOf(ExpiryFromText(form, c["text"].get<std::string>(), 1700000000, et))),
            c["code"]);
    }
}

// The token is the same in each case; the key, the time and the options decide the verdict.
TEST(ProblemCases, VerdictsNameTheirCodeAndFieldInCppAndC) {
    const std::string token = Cases()["base_token"];
    for (const auto& c : Cases()["verdicts"]) {
        SCOPED_TRACE(c.dump());
        const auto& options = c["options"];
        VerifyPolicy policy;
        mt_verify_options cOptions = MT_VERIFY_OPTIONS_INIT;
        if (options.contains("types")) {
            // Only the first entry of each list is read. The C options take the type as a plain
            // number, while methods is the same bit mask in both interfaces.
            policy.types = MaskOf(*AppTypeFromName(options["types"][0].get<std::string>()));
            cOptions.type =
                static_cast<int>(*AppTypeFromName(options["types"][0].get<std::string>()));
        }
        if (options.contains("methods")) {
            policy.methods = MaskOf(*MethodFromName(options["methods"][0].get<std::string>()));
            cOptions.methods = policy.methods;
        }
        // A null key means that none is known. It reaches the C++ side as an empty string and the
        // C side, further down, as a null pointer, and both must come to the same verdict.
        const std::string key = c["key"].is_null() ? "" : c["key"].get<std::string>();
        const std::int64_t now = options["now"];
        const Verification verification = Verify(token, OneKey(key), now, policy);
        EXPECT_EQ(VerdictName(verification.verdict), c["code"]);
        EXPECT_EQ(NameOf(verification.problem.field), c["field"]);
        if (!verification.accepted()) {
            EXPECT_EQ(NameOfCode(verification.problem.code), c["code"]);
            // In these cases the problem covers the whole value of its field, as FieldValueOf
            // finds it in the same token.
            EXPECT_EQ(std::string_view(token).substr(verification.problem.offset,
                                                     verification.problem.length),
                      FieldValueOf(token, verification.problem.field));
        }

        mt_verification found = MT_VERIFICATION_INIT;
        ASSERT_EQ(mt_verify_token(token.data(), token.size(), SharedKey,
                                  c["key"].is_null() ? nullptr : const_cast<char*>(key.c_str()),
                                  now, &cOptions, &found),
                  MT_OK);
        // Compared as numbers, so the verdicts of the two interfaces must keep equal values.
        EXPECT_EQ(static_cast<int>(found.verdict), static_cast<int>(verification.verdict));
        EXPECT_EQ(found.problem, static_cast<std::uint32_t>(verification.problem.code));
        // Expected of refused cases too, as the scope is read from the token and that does not
        // change.
        EXPECT_EQ(found.has_scope, 1);
        EXPECT_EQ(std::string(found.product_id.data, found.product_id.length), "TQ5378xxxx");
    }
}

// The parts of a key that no text may hold: the key, its unpadded form, a 20-character piece.
bool ShowsKey(std::string_view text, const std::string& key) {
    // "abc=" gives "abc". A key that is empty or only "=" would give npos + 1 = 0, and the empty
    // piece would then be found in any text, so the table's key must hold more than that.
    const std::string unpadded = key.substr(0, key.find_last_not_of('=') + 1);
    // The last search takes characters 4 to 23, which catches a key shown with its ends cut off.
    // substr throws if the key has fewer than 4 characters.
    return text.find(key) != std::string_view::npos ||
           text.find(unpadded) != std::string_view::npos ||
           text.find(key.substr(4, 20)) != std::string_view::npos;
}

// The shared table of a key in every place (packages.key_requests and key_verifications) through
// the C interface, which takes types and methods by number and et as a number or a text, and
// the engine's English of each refusal: no text that either gives back shows the key.
TEST(ProblemCases, NoTextOfTheCInterfaceOrTheEngineShowsTheKeyWhereverItIsGiven) {
    const auto& packages = Cases()["packages"];
    const std::string key = packages["key"];
    for (const auto& c : packages["key_requests"]) {
        SCOPED_TRACE(c.dump());
        mt_request request = MT_REQUEST_INIT;
        // A case that names no type or method gets mqtt and md5, so only an unknown name leads to
        // the skip below.
        const std::optional<AppType> type = AppTypeFromName(c.value("type", "mqtt"));
        const std::optional<Method> method = MethodFromName(c.value("method", "md5"));
        if (!type || !method) {
            continue;  // no number to give the C interface
        }
        request.type = static_cast<mt_app_type>(*type);
        request.method = static_cast<mt_method>(*method);
        // Collects what both interfaces give back for this case, to be searched together at the
        // end.
        std::vector<std::string> texts;
        if (c["et"].is_string()) {
            // The key may have been given as the expiry, so the words for that reading are
            // searched too. A failed reading does not end the case.
            const mt_expiry_reading reading = mt_expiry_from_text(
                MT_EXPIRY_SECONDS, c["et"].get<std::string>().c_str(), 0, &request.et);
            texts.emplace_back(mt_expiry_reading_text(reading));
        } else {
            request.et = c["et"];
        }
        // The C request holds only pointers into these strings, so the array must live until
        // mt_token returns.
        const std::string fields[] = {c.value("product_id", ""), c.value("device_name", ""),
                                      c.value("user_id", ""),    c.value("project_id", ""),
                                      c.value("group_id", ""),   c["key"]};
        request.product_id = fields[0].c_str();
        request.device_name = fields[1].c_str();
        request.user_id = fields[2].c_str();
        request.project_id = fields[3].c_str();
        request.group_id = fields[4].c_str();
        request.key = fields[5].c_str();
        // Room for the longest token and its terminating zero. It starts as an empty string, so
        // there is a valid text to collect if nothing is written.
        char token[MT_TOKEN_MAX_LENGTH + 1] = "";
        mt_field field = MT_FIELD_NONE;
        // The status is not asserted: whether the request is signed or refused, what comes back
        // must not show the key.
        const mt_status status = mt_token(&request, token, sizeof token, nullptr, &field);
        texts.insert(texts.end(), {token, mt_status_text(status), mt_field_name(field)});
        Request cpp;
        cpp.type = *type;
        cpp.method = *method;
        cpp.et = request.et;
        // The order must match the first five entries of fields, which the loop pairs with it by
        // index.
        const Field named[] = {Field::ProductId, Field::DeviceName, Field::UserId, Field::ProjectId,
                               Field::GroupId};
        for (std::size_t i = 0; i < std::size(named); ++i) {
            SetIdentifier(cpp, named[i], fields[i]);
        }
        cpp.key = fields[5];
        texts.push_back(Describe(CheckRequest(cpp)));
        for (const std::string& text : texts) {
            EXPECT_FALSE(ShowsKey(text, key)) << text;
        }
    }
    for (const auto& c : packages["key_verifications"]) {
        SCOPED_TRACE(c.dump());
        const std::string token = c["token"];
        // This is the key handed to the verifier; the one searched for below is the table's,
        // wherever the case has put it.
        const std::string given = c["key"];
        mt_verification found = MT_VERIFICATION_INIT;
        ASSERT_EQ(mt_verify_token(token.data(), token.size(), SharedKey,
                                  const_cast<char*>(given.c_str()), 0, nullptr, &found),
                  MT_OK);
        char text[512] = "";
        ASSERT_EQ(
            mt_verification_text(token.data(), token.size(), &found, text, sizeof text, nullptr),
            MT_OK);
        const Verification verification = Verify(token, OneKey(given), 0);
        // The C text, the problem's name and the engine's own description are searched separately,
        // so a failure prints the one that showed the key.
        for (const std::string& said :
             {std::string(text), std::string(mt_problem_name(found.problem)),
              DescribeProblem(verification.problem, token, {given})}) {
            EXPECT_FALSE(ShowsKey(said, key)) << said;
        }
    }
}

}  // namespace
}  // namespace miraveltoken
