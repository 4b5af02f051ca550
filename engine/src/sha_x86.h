// SHA-1 and SHA-256 on the x86 SHA extensions, and the processor check that guards them
// (internal).
#pragma once

#include <cstddef>
#include <cstdint>

// On by default for x86 builds by GCC and Clang; a build defines it 0 to sign with the portable
// code alone, so that its tests run every token through that code.
#ifndef MIRAVELTOKEN_SHA_EXTENSIONS
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MIRAVELTOKEN_SHA_EXTENSIONS 1
#else
#define MIRAVELTOKEN_SHA_EXTENSIONS 0
#endif
#endif

#if MIRAVELTOKEN_SHA_EXTENSIONS
namespace miraveltoken::detail {

// Whether this processor has the SHA extensions and the SSSE3 and SSE4.1 they are used with.
bool HasShaExtensions() noexcept;

// Compressions as HashClass::compress takes them. Only where HasShaExtensions().
void Sha1ShaExtensions(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
void Sha256ShaExtensions(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

}  // namespace miraveltoken::detail
#endif
