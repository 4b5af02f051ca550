// Digests, HMAC and token assembly, each beside OpenSSL doing the same work in the same run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <miraveltoken/base64.h>
#include <miraveltoken/token.h>
#include <miraveltoken/verify.h>

#include "hmac.h"  // private: the engine's digests and HMAC
#include "sha_x86.h"

namespace miraveltoken {
namespace {

using detail::HashClass;
using detail::Hasher;

// Times the engine's digests, HMAC, token writing and token checking against OpenSSL on the same
// inputs. RegisterAll names the cases as pairs ending in "/ours" and "/openssl", and main
// registers them before the library runs them. Each benchmark does its key setup and allocates its
// contexts ahead of its timed loop, so the loop measures the work per message. The constants here
// feed both sides, and a change to one side's input has to reach the other for a pair to stay
// comparable.
const std::vector<std::uint8_t> kData(64 * 1024, 0xA5);
// base64("placeholder-key-not-a-real-key!!"), as decoded bytes.
const std::string kKeyText = std::string(kPlaceholderKey);
// Has to stay the decoded form of kKeyText, since the OpenSSL side takes these bytes while the
// engine's token code takes the text. At 32 bytes it is shorter than the 64-byte block of MD5,
// SHA-1 and SHA-256, so HMAC pads it instead of hashing it first.
const std::string kKeyBytes = "placeholder-key-not-a-real-key!!";
// A string to sign of the usual size: an MQTT password for a year.
const std::string kStringToSign =
    "1729000000\nsha256\nproducts/TQ5378xxxx/devices/xxx-0001\n2018-10-31";

// Methods other than Md5 and Sha1 fall through to SHA-256, so a method added to the engine needs
// its own case here or its pair would compare different digests.
const EVP_MD* PeerOf(Method method) {
    switch (method) {
        case Method::Md5:
            return EVP_md5();
        case Method::Sha1:
            return EVP_sha1();
        default:
            return EVP_sha256();
    }
}

// The hasher is built inside the loop, so set-up and finishing count too, though over 65536 bytes
// they weigh little. The byte count makes the library report throughput.
void OurDigest(benchmark::State& state, const HashClass& hashClass) {
    std::uint8_t digest[Hasher::kMaxDigestSize];
    for (auto _ : state) {
        Hasher hasher(hashClass);
        hasher.update(kData.data(), kData.size());
        hasher.finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData.size()));
}

void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // Initialising again resets the one context for a new message, which keeps allocation out
        // of the timing.
        EVP_DigestInit_ex2(context, md, nullptr);
        EVP_DigestUpdate(context, kData.data(), kData.size());
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kData.size()));
}

// HMAC of one string to sign with the key's states prepared once.
void OurHmac(benchmark::State& state, Method method) {
    const HashClass& hashClass = detail::HashClassOf(method);
    Hasher keyed(hashClass);
    std::uint32_t outer[Hasher::kMaxStateWords];
    detail::KeyHmac(hashClass, reinterpret_cast<const std::uint8_t*>(kKeyBytes.data()),
                    kKeyBytes.size(), keyed, outer);
    // KeyHmac leaves the inner state in the hasher and writes the outer one to its own array. The
    // inner words are copied out because Hmac takes both as plain arrays; only stateWords of them
    // are meaningful, the arrays being sized for the largest hash.
    std::uint32_t inner[Hasher::kMaxStateWords];
    std::copy(keyed.state(), keyed.state() + hashClass.stateWords, inner);
    std::uint8_t mac[Hasher::kMaxDigestSize];
    for (auto _ : state) {
        // Each message starts a new Hmac from the two saved states, so absorbing the key is not
        // timed.
        detail::Hmac hmac(hashClass, inner, outer);
        hmac.update(reinterpret_cast<const std::uint8_t*>(kStringToSign.data()),
                    kStringToSign.size());
        benchmark::DoNotOptimize(hmac.finish(mac));
    }
    state.SetItemsProcessed(state.iterations());
}

// OpenSSL's HMAC with the key set once: each message re-initialises from the keyed context.
struct OpenSslMac {
    explicit OpenSslMac(Method method) {
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        context = EVP_MAC_CTX_new(mac);
        // OpenSSL's parameter takes a writable char pointer, hence the local copy of the name. The
        // size 0 passed below makes it measure the string by its terminator.
        char digestName[16];
        std::snprintf(digestName, sizeof digestName, "%s", EVP_MD_get0_name(PeerOf(method)));
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end()};
        EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(kKeyBytes.data()),
                     kKeyBytes.size(), params);
    }
    ~OpenSslMac() {
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(mac);
    }
    // Returns the MAC's length; out must have room for EVP_MAX_MD_SIZE bytes, the size given to
    // the final call.
    std::size_t sign(const std::string& message, unsigned char* out) {
        std::size_t length = 0;
        // A null key keeps the one set in the constructor. Passing the key again here would add
        // its set-up to every message and make the comparison with prepared states uneven.
        EVP_MAC_init(context, nullptr, 0, nullptr);
        EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        EVP_MAC_final(context, out, &length, EVP_MAX_MD_SIZE);
        return length;
    }
    // Both handles are owned and freed by the destructor, so the struct must not be copied; each
    // benchmark builds its own and keeps it for the whole run.
    EVP_MAC* mac;
    EVP_MAC_CTX* context;
};

void OpenSslHmac(benchmark::State& state, Method method) {
    OpenSslMac mac(method);
    unsigned char out[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac.sign(kStringToSign, out));
    }
    state.SetItemsProcessed(state.iterations());
}

// The type keeps its default, and the OpenSSL versions take their version string from that same
// field, so both sides sign the same kind of token.
Request SampleRequest(Method method) {
    Request request;
    request.method = method;
    request.et = 1729000000;
    request.productId = kSampleProductId;
    request.deviceName = kSampleDeviceName;
    return request;
}

// A whole token from its fields, the key prepared once.
void OurToken(benchmark::State& state, Method method) {
    PreparedKey key;
    if (!key.prepare(kKeyText).ok()) {
        state.SkipWithError("the sample key cannot sign");
        return;
    }
    const Request request = SampleRequest(method);
    char token[256];
    std::size_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteSignedToken(request, key, token, sizeof token, &length));
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same token put together around OpenSSL's HMAC and Base64 by plain code.
void OpenSslToken(benchmark::State& state, Method method) {
    OpenSslMac mac(method);
    const Request request = SampleRequest(method);
    const std::string methodName(InfoOf(method).name);
    const std::string version(InfoOf(request.type).version);
    std::string res, stringToSign, token;
    for (auto _ : state) {
        // Assigning into strings declared outside the loop reuses their capacity, so after the
        // first pass these buffers need not grow again.
        res.assign("products/")
            .append(request.productId)
            .append("/devices/")
            .append(request.deviceName);
        stringToSign.assign(std::to_string(request.et))
            .append("\n")
            .append(methodName)
            .append("\n")
            .append(res)
            .append("\n")
            .append(version);
        unsigned char digest[EVP_MAX_MD_SIZE];
        const std::size_t digestLength = mac.sign(stringToSign, digest);
        // Base64 of the longest digest here, 32 bytes, is 44 characters, and EVP_EncodeBlock adds
        // a NUL: 45 of the 64 bytes.
        unsigned char signature[64];
        const int signatureLength =
            EVP_EncodeBlock(signature, digest, static_cast<int>(digestLength));
        token.assign("version=").append(version).append("&res=");
        // Only the slash is escaped, which suffices for the sample scope. Its three slashes each
        // become three characters, lengthening it by six.
        for (const char c : res) {
            token += c == '/' ? std::string("%2F") : std::string(1, c);
        }
        token.append("&et=")
            .append(std::to_string(request.et))
            .append("&method=")
            .append(methodName)
            .append("&sign=");
        for (int i = 0; i < signatureLength; ++i) {
            const char c = static_cast<char>(signature[i]);
            // These are the three Base64 characters that need escaping in a token's field. A
            // SHA-256 signature, for instance, ends in one "=", which is written as "%3D".
            token += c == '/' ? "%2F" : c == '+' ? "%2B" : c == '=' ? "%3D" : std::string(1, c);
        }
        benchmark::DoNotOptimize(token.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// How a verifier holds its key: prepared, as its bytes, or as its states for the token's method
// (the key store's two forms, for several methods accepted and for one).
enum class KeyForm { Prepared, Bytes, States };

// One key for every scope, held in one form.
class OneHeldKey final : public ScopeKeyLookup {
  public:
    // Builds the three forms whichever one is asked for, so keysFor only has to pick and no
    // decoding falls inside a timed loop.
    OneHeldKey(KeyForm form, Method method) : form_(form), method_(method) {
        if (!prepared_.prepare(kKeyText).ok() || !DecodeKey(kKeyText, bytes_, size_).ok() ||
            !PrepareKeyStates(kKeyText, method, states_).ok()) {
            std::abort();  // the bench's own key: never refused
        }
    }
    // Ignores the request and answers with one key. The prepared form is handed out as a pointer
    // to a member, so this object has to outlive the checks that use it.
    ScopeKeys keysFor(const Request&) const override {
        ScopeKeys keys;
        keys.keys[keys.count++] = form_ == KeyForm::Prepared ? HeldKey(&prepared_)
                                  : form_ == KeyForm::Bytes  ? HeldKey(bytes_, size_)
                                                             : HeldKey(method_, states_);
        return keys;
    }

  private:
    KeyForm form_;
    Method method_;
    PreparedKey prepared_;
    std::uint8_t bytes_[kMaxKeyBytes] = {};
    std::size_t size_ = 0;
    // Holds states for method_ alone, so the token being checked must be signed with that same
    // method; OurVerify passes one method to both.
    std::uint8_t states_[kMaxKeyStatesSize] = {};
};

// Checking a token as authd does: read it, hold it to its one canonical form, find its key
// (prepared, or held as the key store holds keys), sign its string to sign again and compare,
// into a verification the thread keeps.
void OurVerify(benchmark::State& state, Method method, KeyForm form) {
    // The token is signed once by the engine itself, before the loop, and the loop then checks
    // that same text each time.
    PreparedKey key;
    char token[256];
    std::size_t length = 0;
    if (!key.prepare(kKeyText).ok() ||
        !WriteSignedToken(SampleRequest(method), key, token, sizeof token, &length).ok()) {
        state.SkipWithError("the sample token cannot be made");
        return;
    }
    const std::string_view text(token, length);
    const OneHeldKey keys(form, method);
    Verification verification;
    for (auto _ : state) {
        Verify(text, keys, 0, {}, verification);
        benchmark::DoNotOptimize(verification.verdict);
    }
    state.SetItemsProcessed(state.iterations());
}

// The least a verification costs around OpenSSL: the HMAC of the string to sign with the key set
// once, its Base64, and a comparison, with the fields already read.
void OpenSslVerify(benchmark::State& state, Method method) {
    OpenSslMac mac(method);
    const Request request = SampleRequest(method);
    const std::string stringToSign =
        std::to_string(request.et) + "\n" + std::string(InfoOf(method).name) + "\nproducts/" +
        std::string(request.productId) + "/devices/" + std::string(request.deviceName) + "\n" +
        std::string(InfoOf(request.type).version);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned char expected[64];
    // The inner call fills digest and yields its length before EVP_EncodeBlock starts, since a
    // call's arguments are evaluated first; the pointer passed beside it therefore reads the
    // finished MAC.
    EVP_EncodeBlock(expected, digest, static_cast<int>(mac.sign(stringToSign, digest)));
    for (auto _ : state) {
        unsigned char signature[64];
        const int signatureLength =
            EVP_EncodeBlock(signature, digest, static_cast<int>(mac.sign(stringToSign, digest)));
        // Both signatures come from the same message and key, so they match and the comparison
        // covers the full length. Handing over its result keeps the compiler from dropping the
        // work.
        benchmark::DoNotOptimize(
            CRYPTO_memcmp(signature, expected, static_cast<std::size_t>(signatureLength)));
    }
    state.SetItemsProcessed(state.iterations());
}

void RegisterAll() {
    struct DigestPair {
        const char* name;
        const HashClass& ours;
        const EVP_MD* peer;
    };
    // The portable rows share the OpenSSL peer of the plain ones, so the engine's two
    // implementations can be read against one yardstick.
    const DigestPair digests[] = {
        {"md5", detail::kMd5, EVP_md5()},
        {"sha1", detail::kSha1, EVP_sha1()},
        {"sha256", detail::kSha256, EVP_sha256()},
        {"sha1-portable", detail::kSha1Portable, EVP_sha1()},
        {"sha256-portable", detail::kSha256Portable, EVP_sha256()},
    };
    for (const DigestPair& pair : digests) {
        // Gives names such as "digest-64KiB/sha1/ours", which a benchmark filter can select by
        // prefix. The size in the name is written by hand and has to follow kData.
        const std::string name = std::string("digest-64KiB/") + pair.name;
        benchmark::RegisterBenchmark((name + "/ours").c_str(), OurDigest, pair.ours);
        benchmark::RegisterBenchmark((name + "/openssl").c_str(), OpenSslDigest, pair.peer);
    }
    for (const MethodInfo& method : kMethods) {
        const std::string name(method.name);
        benchmark::RegisterBenchmark(("hmac-prepared/" + name + "/ours").c_str(), OurHmac,
                                     method.method);
        benchmark::RegisterBenchmark(("hmac-prepared/" + name + "/openssl").c_str(), OpenSslHmac,
                                     method.method);
        benchmark::RegisterBenchmark(("token/" + name + "/ours").c_str(), OurToken, method.method);
        benchmark::RegisterBenchmark(("token/" + name + "/openssl").c_str(), OpenSslToken,
                                     method.method);
        benchmark::RegisterBenchmark(("verify/" + name + "/ours").c_str(), OurVerify, method.method,
                                     KeyForm::Prepared);
        benchmark::RegisterBenchmark(("verify-key-states/" + name + "/ours").c_str(), OurVerify,
                                     method.method, KeyForm::States);
        // OpenSslVerify is registered under three names with the same arguments, because it has no
        // notion of key form; this puts a peer beside each of the engine's three forms.
        benchmark::RegisterBenchmark(("verify-key-states/" + name + "/openssl").c_str(),
                                     OpenSslVerify, method.method);
        benchmark::RegisterBenchmark(("verify-key-bytes/" + name + "/ours").c_str(), OurVerify,
                                     method.method, KeyForm::Bytes);
        benchmark::RegisterBenchmark(("verify-key-bytes/" + name + "/openssl").c_str(),
                                     OpenSslVerify, method.method);
        benchmark::RegisterBenchmark(("verify/" + name + "/openssl").c_str(), OpenSslVerify,
                                     method.method);
    }
}

}  // namespace
}  // namespace miraveltoken

int main(int argc, char** argv) {
    // Initialize takes the library's own flags, such as a filter, out of the arguments before
    // anything runs.
    benchmark::Initialize(&argc, argv);
    miraveltoken::RegisterAll();
#if MIRAVELTOKEN_SHA_EXTENSIONS
    // Recorded before the run because the context is printed ahead of the results. It tells a
    // reader whether the processor offered the SHA instructions, without which digest figures from
    // two machines are hard to compare.
    benchmark::AddCustomContext("sha_extensions",
                                miraveltoken::detail::HasShaExtensions() ? "yes" : "no");
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
