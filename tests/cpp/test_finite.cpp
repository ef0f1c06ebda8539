/*
 * These tests check row_is_finite and require_finite_row. row_is_finite must accept rows of finite
 * doubles of every kind, including signed zeros, subnormals and the largest magnitudes, and also a
 * null pointer with length zero. It must reject a single infinity or NaN wherever it sits, across
 * several row lengths, and it reads only the given count. require_finite_row must throw
 * std::invalid_argument whose message is exactly the one the caller passed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/finite.hpp"

namespace zv = zentravolix;

namespace {

// Rows are filled with kMax so that the only non-finite entry is the one placed, beside finite
// values of the largest magnitude, which must still pass.
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(RowIsFinite, EveryFiniteValueAtEveryPlacePasses) {
    const std::vector<double> values{0.0, -0.0, kMax, -kMax, std::numeric_limits<double>::denorm_min(),
                                     -std::numeric_limits<double>::min(), 1.0, -3.5e-300};
    EXPECT_TRUE(zv::row_is_finite(values.data(), static_cast<int64_t>(values.size())));
    EXPECT_TRUE(zv::row_is_finite(nullptr, 0));
}

TEST(RowIsFinite, OneInfOrNanAnywhereFails) {
    // std::nextafter(kInf, 0.0) is the largest finite double, so doubling it overflows to an
    // infinity produced by arithmetic rather than taken from the limits.
    const double bad[] = {kInf, -kInf, std::nan(""), -std::nan(""), std::nextafter(kInf, 0.0) * 2.0};
    for (double value : bad) {
        // Every position of rows of several lengths, so that both the vector
        // body and the tail of the loop see it.
        for (int64_t width : {1, 2, 3, 7, 8, 33}) {
            for (int64_t at = 0; at < width; ++at) {
                std::vector<double> row(static_cast<std::size_t>(width), kMax);
                row[static_cast<std::size_t>(at)] = value;
                EXPECT_FALSE(zv::row_is_finite(row.data(), width)) << value << " at " << at << " of " << width;
            }
        }
    }
}

TEST(RowIsFinite, OnlyTheGivenWidthIsRead) {
    const double row[] = {1.0, 2.0, kInf};
    // A width of 2 stops before the infinity at index 2, so the row must pass.
    EXPECT_TRUE(zv::row_is_finite(row, 2));
    EXPECT_FALSE(zv::row_is_finite(row, 3));
}

TEST(RequireFiniteRow, RaisesTheCallersMessage) {
    const double row[] = {1.0, std::nan("")};
    EXPECT_NO_THROW(zv::require_finite_row(row, 1, "x parameters give non-finite descriptors"));
    try {
        zv::require_finite_row(row, 2, "x parameters give non-finite descriptors");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "x parameters give non-finite descriptors");
    }
}
