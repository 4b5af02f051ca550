// SHA-1 and SHA-256 compressions on the x86 SHA extensions, four rounds an instruction.
#include "sha_x86.h"

#if MIRAVELTOKEN_SHA_EXTENSIONS

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

#include "sha_constants.h"

// Only these functions use the extensions, so the rest of the build runs on any x86 processor.
#define MIRAVELTOKEN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace miraveltoken::detail {

bool HasShaExtensions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

namespace {

// The four vectors of message words in flight, each group of four rounds reading one.
using Schedule = __m128i[4];

// SHA-1, rounds 4g to 4g+3. abcd holds a, b, c, d from the high lane down. Before the first
// group e holds e in the high lane; before each later one, the abcd the previous group started
// from, from which the instruction derives e. The group's words are loaded, or completed by the
// schedule instructions that earlier groups started.
template <int g>
MIRAVELTOKEN_SHA_TARGET inline void Sha1Group(__m128i& abcd, __m128i& e, Schedule& w,
                                              const std::uint8_t* block) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i& current = w[g % 4];
    if constexpr (g < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byteSwap);
    }
    const __m128i roundE = g == 0 ? _mm_add_epi32(e, current) : _mm_sha1nexte_epu32(e, current);
    if constexpr (g >= 3 && g <= 18) {
        w[(g + 1) % 4] = _mm_sha1msg2_epu32(w[(g + 1) % 4], current);
    }
    e = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, roundE, g / 5);
    if constexpr (g >= 1 && g <= 16) {
        w[(g + 3) % 4] = _mm_sha1msg1_epu32(w[(g + 3) % 4], current);
    }
    if constexpr (g >= 2 && g <= 17) {
        w[(g + 2) % 4] = _mm_xor_si128(w[(g + 2) % 4], current);
    }
}

template <int... g>
MIRAVELTOKEN_SHA_TARGET inline void Sha1Block(__m128i& abcd, __m128i& e, Schedule& w,
                                              const std::uint8_t* block,
                                              std::integer_sequence<int, g...>) {
    (Sha1Group<g>(abcd, e, w, block), ...);
}

}  // namespace

MIRAVELTOKEN_SHA_TARGET void Sha1ShaExtensions(std::uint32_t* state, const std::uint8_t* blocks,
                                               std::size_t count) {
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i savedAbcd = abcd;
        const __m128i savedE = e;
        Schedule w;
        Sha1Block(abcd, e, w, blocks, std::make_integer_sequence<int, 20>());
        e = _mm_sha1nexte_epu32(e, savedE);
        abcd = _mm_add_epi32(abcd, savedAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

namespace {

// SHA-256, rounds 4g to 4g+3, two at a time. abef and cdgh hold the working variables in the
// order the instructions take them.
template <int g>
MIRAVELTOKEN_SHA_TARGET inline void Sha256Group(__m128i& abef, __m128i& cdgh, Schedule& w,
                                                const std::uint8_t* block) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i& current = w[g % 4];
    if constexpr (g < 4) {
        current = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), byteSwap);
    }
    __m128i words = _mm_add_epi32(
        current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * g)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
    if constexpr (g >= 3 && g <= 14) {
        __m128i& next = w[(g + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, current);
    }
    words = _mm_shuffle_epi32(words, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
    if constexpr (g >= 1 && g <= 12) {
        w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], current);
    }
}

template <int... g>
MIRAVELTOKEN_SHA_TARGET inline void Sha256Block(__m128i& abef, __m128i& cdgh, Schedule& w,
                                                const std::uint8_t* block,
                                                std::integer_sequence<int, g...>) {
    (Sha256Group<g>(abef, cdgh, w, block), ...);
}

}  // namespace

MIRAVELTOKEN_SHA_TARGET void Sha256ShaExtensions(std::uint32_t* state, const std::uint8_t* blocks,
                                                 std::size_t count) {
    // From a, b, c, d and e, f, g, h in memory order to the instructions' a, b, e, f and
    // c, d, g, h, each from the high lane down.
    const __m128i cdab =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i savedAbef = abef;
        const __m128i savedCdgh = cdgh;
        Schedule w;
        Sha256Block(abef, cdgh, w, blocks, std::make_integer_sequence<int, 16>());
        abef = _mm_add_epi32(abef, savedAbef);
        cdgh = _mm_add_epi32(cdgh, savedCdgh);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace miraveltoken::detail

#endif
