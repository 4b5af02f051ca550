// Wiping secrets from memory in a way the optimiser may not drop as a dead store (internal).
#pragma once

#include <cstddef>
#include <cstring>

namespace miraveltoken::detail {

inline void SecureWipe(void* data, std::size_t size) noexcept {
#if defined(__GNUC__)
    // The empty assembly claims to read the memory, so the zeros must really be stored.
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
#endif
}

// Wipes an object's bytes when it goes out of scope, on every path out of the scope.
template <class T>
class WipeOnExit {
  public:
    explicit WipeOnExit(T& object) noexcept : object_(object) {}
    ~WipeOnExit() { SecureWipe(&object_, sizeof object_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    T& object_;
};

}  // namespace miraveltoken::detail
