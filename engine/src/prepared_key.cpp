// Keys decoded once and kept as HMAC chaining states, for signing many requests with one key.
#include <cstring>

#include "hmac.h"
#include "layout.h"
#include "miraveltoken/base64.h"
#include "miraveltoken/token.h"
#include "request_checks.h"
#include "signing.h"
#include "wipe.h"

namespace miraveltoken {

namespace detail {

// Decodes a Base64 key, reduces it to the HMAC states after its inner and outer pad blocks, and
// signs requests from those, which spares each signature the decoding and two block hashes.
// PreparedKey::prepare() keeps the states of every built-in method, PrepareKeyStates() hands out
// those of one. Sign() and WriteSignedToken() trim the request, check it and the key, lay out the
// string to sign and reach MacOf, which goes by the form the key is held in. SignStringToSign()
// checks nothing, so its callers must. The states sign as well as the key does, hence the wiping.
struct PreparedKeyAccess {
    // Where each method's inner state starts in states_, its outer state following it: the
    // chaining states of MD5 (4 words), SHA-1 (5) and SHA-256 (8) packed, as verifiers hold
    // millions of keys.
    static constexpr std::size_t kInnerAt[] = {0, 2 * 4, 2 * (4 + 5)};
    // One inner and one outer state for each method make 34 words. MD5 takes words 0 to 7, SHA-1 8
    // to 17 and SHA-256 18 to 33, so a change to one size moves the slots after it.
    static_assert(PreparedKey::kStateWords == 2 * (4 + 5 + 8));

    // Writes a key's inner state for the method to inner, and its outer state after it.
    static void PrepareMethod(Method method, const std::uint8_t* key, std::size_t keyLen,
                              std::uint32_t* inner) noexcept {
        const HashClass& hashClass = HashClassOf(method);
        Hasher hasher(hashClass);
        // KeyHmac writes the outer state into the second half and stops after the inner pad's
        // block, so what the hasher holds next is the inner state. The loop must copy it before
        // anything else is hashed.
        KeyHmac(hashClass, key, keyLen, hasher, inner + hashClass.stateWords);
        for (std::size_t i = 0; i < hashClass.stateWords; ++i) {
            inner[i] = hasher.state()[i];
        }
        SecureWipe(&hasher, sizeof hasher);
    }

    static void Prepare(PreparedKey& prepared, const std::uint8_t* key, std::size_t keyLen) {
        for (const MethodInfo& info : kMethods) {
            // For a method left out, HashClassOf would return another method's digest: with only
            // SHA-256 built in, MD5's turn would write 16 words into its slot of 8.
            if (IsBuiltIn(info.method)) {
                PrepareMethod(info.method, key, keyLen,
                              prepared.states_ + kInnerAt[static_cast<std::size_t>(info.method)]);
            }
        }
        prepared.ready_ = true;
    }

    // The MAC of message under the key mac was made with.
    static std::size_t MacOf(Hmac&& mac, std::string_view message, std::uint8_t* digest) noexcept {
        mac.update(message);
        return mac.finish(digest);
    }

    static std::size_t MacOf(Method method, const std::uint32_t* inner, std::string_view message,
                             std::uint8_t* digest) noexcept {
        const HashClass& hashClass = HashClassOf(method);
        return MacOf(Hmac(hashClass, inner, inner + hashClass.stateWords), message, digest);
    }

    static std::size_t MacOf(const HeldKey& key, Method method, std::string_view message,
                             std::uint8_t* digest) noexcept {
        switch (key.form_) {
            case HeldKey::Form::Prepared:
                return MacOf(method,
                             key.prepared_->states_ + kInnerAt[static_cast<std::size_t>(method)],
                             message, digest);
            case HeldKey::Form::States: {
                // The bytes are read back as words in the machine's own order, as PrepareKeyStates
                // writes them. They must belong to the method asked for, since the outer state is
                // looked for stateWords after the inner.
                std::uint32_t states[kMaxKeyStatesSize / 4];
                const WipeOnExit wipeStates(states);
                std::memcpy(states, key.bytes_, key.size_);
                return MacOf(method, states, message, digest);
            }
            case HeldKey::Form::Bytes:
            case HeldKey::Form::None:
                break;
        }
        return MacOf(Hmac(HashClassOf(method), key.bytes_, key.size_), message, digest);
    }
};

Refusal CheckAllButLength(const Request& trimmed, const PreparedKey& key) noexcept {
    if (const Refusal refusal = CheckIdentifiers(trimmed); !refusal.ok()) {
        return refusal;
    }
    // A key that was never prepared, or whose text was refused, counts as an empty one; ProblemOf
    // turns this pair into EmptyKey.
    return key.ready() ? Refusal{} : Refusal{detail::Status::Empty, Field::Key};
}

Refusal CheckForSigning(const Request& trimmed, const PreparedKey& key) noexcept {
    const Refusal refusal = CheckAllButLength(trimmed, key);
    return refusal.ok() ? CheckStringToSignLength(trimmed) : refusal;
}

void SignStringToSign(std::string_view stringToSign, Method method, const PreparedKey& key,
                      Signature& signature) noexcept {
    SignStringToSign(stringToSign, method, HeldKey(&key), signature);
}

void SignStringToSign(std::string_view stringToSign, Method method, const HeldKey& key,
                      Signature& signature) noexcept {
    std::uint8_t digest[kMaxDigestSize];
    const WipeOnExit wipeDigest(digest);
    const std::size_t digestSize = PreparedKeyAccess::MacOf(key, method, stringToSign, digest);
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
}

void SignChecked(const Request& trimmed, const PreparedKey& key, Signature& signature) noexcept {
    StringToSign stringToSign;
    stringToSign.layOut(trimmed);  // fits: the caller has checked its length
    SignStringToSign(stringToSign.view(), trimmed.method, key, signature);
}

}  // namespace detail

PreparedKey::~PreparedKey() {
    detail::SecureWipe(this, sizeof *this);
}

PreparedKey::PreparedKey(PreparedKey&& other) noexcept {
    *this = static_cast<PreparedKey&&>(other);
}

PreparedKey& PreparedKey::operator=(PreparedKey&& other) noexcept {
    // Moving onto itself would otherwise copy the states and then wipe them.
    if (this != &other) {
        std::memcpy(states_, other.states_, sizeof states_);
        ready_ = other.ready_;
        detail::SecureWipe(&other, sizeof other);
    }
    return *this;
}

// Fills key and size on success, and the caller then has the bytes to wipe. On refusal key is
// wiped here, whatever decoding left in it.
Refusal DecodeKey(std::string_view keyText, std::uint8_t (&key)[kMaxKeyBytes],
                  std::size_t& size) noexcept {
    size = 0;
    const Refusal refusal = detail::CheckKey(keyText, &key, size);
    if (!refusal.ok()) {
        detail::SecureWipe(key, sizeof key);
    }
    return refusal;
}

Refusal PrepareKeyStates(std::string_view keyText, Method method, std::uint8_t* states) noexcept {
    std::uint8_t key[kMaxKeyBytes];
    const detail::WipeOnExit wipeKey(key);
    std::size_t keySize = 0;
    Refusal refusal = DecodeKey(keyText, key, keySize);
    // Looked at after the key, so a bad key is reported first when both are wrong, and before
    // PrepareMethod, which needs a built-in method's digest.
    if (refusal.ok() && !detail::IsBuiltIn(method)) {
        refusal = {detail::Status::UnknownMethod, Field::Method};
    }
    if (refusal.ok()) {
        std::uint32_t words[kMaxKeyStatesSize / 4];
        const detail::WipeOnExit wipeWords(words);
        detail::PreparedKeyAccess::PrepareMethod(method, key, keySize, words);
        // Copied from aligned words, as states is a plain byte pointer that may not be aligned for
        // them. Nothing is written to it on refusal.
        std::memcpy(states, words, KeyStatesSize(method));
    }
    return refusal;
}

void WipeKeyBytes(void* bytes, std::size_t size) noexcept {
    if (bytes != nullptr) {  // as an empty vector's data() may be
        detail::SecureWipe(bytes, size);
    }
}

Refusal PreparedKey::prepare(std::string_view keyText) noexcept {
    // Wiped before the new text is even read, so a refused key does not leave the previous one in
    // use.
    detail::SecureWipe(this, sizeof *this);
    std::uint8_t key[kMaxKeyBytes];
    const detail::WipeOnExit wipeKey(key);
    std::size_t keySize = 0;
    const Refusal refusal = DecodeKey(keyText, key, keySize);
    if (refusal.ok()) {
        detail::PreparedKeyAccess::Prepare(*this, key, keySize);
    }
    return refusal;
}

Refusal Sign(const Request& request, const PreparedKey& key, Signature& signature) noexcept {
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = detail::CheckForSigning(trimmed, key); !refusal.ok()) {
        return refusal;
    }
    detail::SignChecked(trimmed, key, signature);
    return {};
}

// Once the checks pass, the token is signed and laid out even without a buffer, so a caller can
// ask for the length with a null out. Capacity must be above that length, as the closing zero
// needs a byte of its own: a token of 200 characters takes 201.
Refusal WriteSignedToken(const Request& request, const PreparedKey& key, char* out,
                         std::size_t capacity, std::size_t* length) noexcept {
    const Request trimmed = detail::Trimmed(request);
    if (const Refusal refusal = detail::CheckForSigning(trimmed, key); !refusal.ok()) {
        return refusal;
    }
    Signature signature;
    detail::SignChecked(trimmed, key, signature);
    detail::BufferWriter writer(out, capacity);
    detail::PutToken(trimmed, std::string_view(signature.text, signature.length), writer);
    if (length != nullptr) {
        *length = writer.length();
    }
    if (out == nullptr || capacity <= writer.length()) {
        return {detail::Status::BufferTooSmall, Field::None};
    }
    out[writer.length()] = '\0';
    return {};
}

KeyBytesText::KeyBytesText(const void* bytes, std::size_t size) noexcept
    : length_(Base64Encode(static_cast<const std::uint8_t*>(bytes),
                           size < kTakenBytes ? size : kTakenBytes, text_, sizeof text_)) {}

KeyBytesText::~KeyBytesText() {
    detail::SecureWipe(text_, sizeof text_);
}

}  // namespace miraveltoken
