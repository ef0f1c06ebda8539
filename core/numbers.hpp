// Pi and its multiples by powers of two, exact scalings of std::numbers::pi
// (so 4.0 * kPi * x and kFourPi * x are the same bits). Other forms of pi
// (its roots and powers) stay literals beside their use.
#pragma once

#include <numbers>

namespace zentravolix {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;
inline constexpr double kFourPi = 4.0 * std::numbers::pi;

}  // namespace zentravolix
