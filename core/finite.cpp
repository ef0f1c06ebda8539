#include "core/finite.hpp"

#include <cstring>

#include "core/checked.hpp"

namespace zentravolix {

bool row_is_finite(const double* row, int64_t width) noexcept {
    // A value is infinite or NaN exactly when its exponent field is all ones;
    // adding one unit to that field then carries into the sign bit.
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    constexpr uint64_t kExponentUnit = uint64_t{1} << 52;
    constexpr uint64_t kCarry = uint64_t{1} << 63;
    uint64_t carries = 0;
    for (int64_t k = 0; k < width; ++k) {
        uint64_t bits = 0;
        std::memcpy(&bits, row + k, sizeof bits);
        carries |= (bits & kExponent) + kExponentUnit;
    }
    return (carries & kCarry) == 0;
}

void require_finite_row(const double* row, int64_t width, const char* message) {
    if (!row_is_finite(row, width)) {
        throw_invalid(message);
    }
}

}  // namespace zentravolix
