// The shared table of problem cases (tests/common/problem_cases.json), which the tests of every
// front end read, through the C++ interface and the C one: each input gets its code, on its
// field, pointing at its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <miraveltoken/miraveltoken.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace miraveltoken {
namespace {

const nlohmann::json& Cases() {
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

TEST(ProblemCases, TokensReadTheSameThroughCppAndC) {
    for (const auto& c : Cases()["tokens"]) {
        const std::string token = c["token"];
        SCOPED_TRACE(c["code"].get<std::string>() + ": " + token.substr(0, 80));
        const ParsedToken parsed = ParseToken(token);
        EXPECT_EQ(parsed.readable(), c["readable"].get<bool>());
        ASSERT_FALSE(parsed.problems.empty());
        const Problem& first = parsed.problems.front();
        EXPECT_EQ(NameOfCode(first.code), c["code"]);
        EXPECT_EQ(NameOf(first.field), c["field"]);
        EXPECT_EQ(token.substr(first.offset, first.length), c["at"]);

        // The C finding of a malformed token is the reader's first problem, at the same place.
        const std::string key = Cases()["key"];
        mt_verification found = MT_VERIFICATION_INIT;
        ASSERT_EQ(mt_verify_token(token.data(), token.size(), SharedKey,
                                  const_cast<char*>(key.c_str()), 0, nullptr, &found),
                  MT_OK);
        EXPECT_EQ(found.verdict, MT_VERDICT_MALFORMED);
        EXPECT_EQ(mt_problem_name(found.problem), c["code"]);
        EXPECT_EQ(mt_field_name(found.problem_field), c["field"]);
        EXPECT_EQ(token.substr(found.problem_offset, found.problem_length), c["at"]);
    }
}

TEST(ProblemCases, RequestsAreRefusedWithTheirCodeOnTheirField) {
    for (const auto& c : Cases()["requests"]) {
        SCOPED_TRACE(c.dump());
        const auto& fields = c["request"];
        Request request;
        if (fields.contains("type")) {
            request.type = AppTypeFromName(fields["type"].get<std::string>()).value_or(AppType{7});
        }
        if (fields.contains("method")) {
            request.method =
                MethodFromName(fields["method"].get<std::string>()).value_or(Method{7});
        }
        request.et = fields["et"];
        std::string texts[6];
        const Field named[] = {Field::ProductId, Field::DeviceName, Field::UserId, Field::ProjectId,
                               Field::GroupId};
        for (std::size_t i = 0; i < std::size(named); ++i) {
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
    for (int status = MT_OK; status <= MT_ERROR_STRUCT_SIZE; ++status) {
        const ProblemCode code =
            ProblemOf(Refusal{static_cast<detail::Status>(status), Field::None}).code;
        ASSERT_FALSE(InfoOf(code).brief.empty()) << NameOfCode(code);
        EXPECT_EQ(mt_status_text(static_cast<mt_status>(status)), InfoOf(code).brief) << status;
    }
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
            form = name == c["form"] ? value : form;
        }
        std::uint32_t et = 0;
        EXPECT_EQ(
            NameOfCode(CodeOf(ExpiryFromText(form, c["text"].get<std::string>(), 1700000000, et))),
            c["code"]);
    }
}

TEST(ProblemCases, VerdictsNameTheirCodeAndFieldInCppAndC) {
    const std::string token = Cases()["base_token"];
    for (const auto& c : Cases()["verdicts"]) {
        SCOPED_TRACE(c.dump());
        const auto& options = c["options"];
        VerifyPolicy policy;
        mt_verify_options cOptions = MT_VERIFY_OPTIONS_INIT;
        if (options.contains("types")) {
            policy.types = MaskOf(*AppTypeFromName(options["types"][0].get<std::string>()));
            cOptions.type =
                static_cast<int>(*AppTypeFromName(options["types"][0].get<std::string>()));
        }
        if (options.contains("methods")) {
            policy.methods = MaskOf(*MethodFromName(options["methods"][0].get<std::string>()));
            cOptions.methods = policy.methods;
        }
        const std::string key = c["key"].is_null() ? "" : c["key"].get<std::string>();
        const std::int64_t now = options["now"];
        const Verification verification = Verify(token, OneKey(key), now, policy);
        EXPECT_EQ(VerdictName(verification.verdict), c["code"]);
        EXPECT_EQ(NameOf(verification.problem.field), c["field"]);
        if (!verification.accepted()) {
            EXPECT_EQ(NameOfCode(verification.problem.code), c["code"]);
            EXPECT_EQ(std::string_view(token).substr(verification.problem.offset,
                                                     verification.problem.length),
                      FieldValueOf(token, verification.problem.field));
        }

        mt_verification found = MT_VERIFICATION_INIT;
        ASSERT_EQ(mt_verify_token(token.data(), token.size(), SharedKey,
                                  c["key"].is_null() ? nullptr : const_cast<char*>(key.c_str()),
                                  now, &cOptions, &found),
                  MT_OK);
        EXPECT_EQ(static_cast<int>(found.verdict), static_cast<int>(verification.verdict));
        EXPECT_EQ(found.problem, static_cast<std::uint32_t>(verification.problem.code));
        EXPECT_EQ(found.has_scope, 1);
        EXPECT_EQ(std::string(found.product_id.data, found.product_id.length), "TQ5378xxxx");
    }
}

}  // namespace
}  // namespace miraveltoken
