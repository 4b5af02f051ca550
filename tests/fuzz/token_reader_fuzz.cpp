// Fuzzes the token reader: whatever it calls well-formed, the engine writes from the fields read,
// byte for byte where the reader noted nothing, else to text that reads as the same fields;
// reading never fails on any bytes; every problem points within the text and
// reads as a message; and the verifier's own reading of valid tokens takes exactly what the
// reader calls well-formed, with the same fields and scope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mt::ParsedToken parsed = mt::ParseToken(text);
    const mt::Verification verified = mt::Verify(text, mt::OneKey(mt::kPlaceholderKey), 0);
    if ((verified.verdict == mt::Verdict::Malformed) == parsed.wellFormed()) {
        std::abort();  // the verifier read otherwise than the reader
    }
    std::vector<mt::Problem> found = parsed.problems;
    found.insert(found.end(), parsed.notes.begin(), parsed.notes.end());
    for (const mt::Problem& problem : found) {
        if (problem.offset > text.size() || problem.length > text.size() - problem.offset ||
            mt::DescribeProblem(problem, text).empty()) {
            std::abort();  // a problem that points outside the text, or says nothing
        }
    }
    if (verified.problem.offset + verified.problem.length > text.size()) {
        std::abort();
    }
    if (!parsed.wellFormed()) {
        return 0;
    }
    const mt::TokenFields& read = verified.parsed.fields;
    if (read.version != parsed.fields.version || read.res != parsed.fields.res ||
        read.et != parsed.fields.et || read.method != parsed.fields.method ||
        read.sign != parsed.fields.sign || !verified.parsed.problems.empty()) {
        std::abort();
    }
    std::optional<mt::Request> request = mt::RequestOf(parsed.fields);
    if (!request) {
        std::abort();  // well-formed fields always describe a request
    }
    if (verified.request.type != request->type || verified.request.method != request->method ||
        verified.request.et != request->et || verified.request.productId != request->productId ||
        verified.request.deviceName != request->deviceName ||
        verified.request.userId != request->userId ||
        verified.request.projectId != request->projectId ||
        verified.request.groupId != request->groupId) {
        std::abort();
    }
    request->key = mt::kPlaceholderKey;
    mt::Signature signature;
    signature.length = parsed.fields.sign.copy(signature.text, mt::kMaxSignatureLength);
    std::string rewritten(3 * text.size() + 1, '\0');  // escaping may write a byte as three
    std::size_t length = 0;
    if (!mt::WriteToken(*request, signature, rewritten.data(), rewritten.size(), &length).ok()) {
        std::abort();
    }
    const std::string_view written(rewritten.data(), length);
    const mt::ParsedToken reread = mt::ParseToken(written);
    const mt::TokenFields& again = reread.fields;
    const bool sameFields = again.version == parsed.fields.version &&
                            again.res == parsed.fields.res && again.et == parsed.fields.et &&
                            again.method == parsed.fields.method &&
                            again.sign == parsed.fields.sign;
    if (parsed.notes.empty() ? written != text : !sameFields) {
        std::abort();  // the reader accepted what the writer would not write
    }
    return 0;
}
