// Marks the engine's public functions, the only symbols a shared build of it exports.
#pragma once

#if defined(_WIN32) || !defined(__GNUC__)
#define MIRAVELTOKEN_API
#else
#define MIRAVELTOKEN_API __attribute__((visibility("default")))
#endif
