// Checked 64-bit arithmetic for sizes computed from user input or files.
// An overflow is reported with the caller's own invalid-parameter message,
// before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zentravolix {

[[noreturn]] inline void throw_invalid(const char* message) { throw std::invalid_argument(message); }

inline int64_t checked_mul(int64_t a, int64_t b, const char* message) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw_invalid(message);
    }
    return out;
}

inline int64_t checked_add(int64_t a, int64_t b, const char* message) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        throw_invalid(message);
    }
    return out;
}

// A count that must be non-negative and fit a size_t allocation.
inline int64_t checked_nonnegative(int64_t value, const char* message) {
    if (value < 0) {
        throw_invalid(message);
    }
    return value;
}

template <class... Ts>
inline int64_t checked_product(const char* message, int64_t first, Ts... rest) {
    int64_t out = checked_nonnegative(first, message);
    ((out = checked_mul(out, checked_nonnegative(static_cast<int64_t>(rest), message), message)), ...);
    return out;
}

// Converts a size that has already been checked to be non-negative.
inline std::size_t to_size(int64_t value) { return static_cast<std::size_t>(value); }

}  // namespace zentravolix
