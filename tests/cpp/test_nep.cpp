// NEP reader helpers and the angular components of the descriptor kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nep/descriptor.hpp"
#include "nep/model_reader.hpp"
#include "error_message.hpp"

namespace zv = zentravolix;

using zv_test::message_of;

// parse_nep_int must use every byte of the token and stay inside int32. A sign and leading zeros
// are allowed. Each rejected token gives the message "invalid " plus the label, a colon and the
// token: 2147483648 is one past the int32 maximum, and " 1", "0x10" and "12a" keep bytes that are
// not digits.
TEST(NepParse, IntegersTakeTheWholeTokenInsideInt32) {
    EXPECT_EQ(zv::parse_nep_int("42", "x"), 42);
    EXPECT_EQ(zv::parse_nep_int("+7", "x"), 7);
    EXPECT_EQ(zv::parse_nep_int("-2147483648", "x"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(zv::parse_nep_int("2147483647", "x"), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(zv::parse_nep_int("0007", "x"), 7);
    for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999999", "1.0", "1e3",
                            " 1", "0x10", "12a"}) {
        EXPECT_EQ(message_of([&] { zv::parse_nep_int(bad, "thing"); }), std::string("invalid thing: ") + bad) << bad;
    }
}

// Hex floats are accepted: 0x1.8p1 is 1.5 × 2 = 3. Infinities, NaN and any result out of range are
// refused. That covers overflow (1e400) and also values too small for a normal double, including
// the subnormal 4.9e-324. 1e308 is still below the largest double.
TEST(NepParse, DoublesAreFiniteWithoutRangeError) {
    EXPECT_EQ(zv::parse_nep_double("1.5", "x"), 1.5);
    EXPECT_EQ(zv::parse_nep_double("-2e-3", "x"), -2e-3);
    EXPECT_EQ(zv::parse_nep_double("0x1.8p1", "x"), 3.0);
    EXPECT_EQ(zv::parse_nep_double("+.5", "x"), 0.5);
    EXPECT_EQ(zv::parse_nep_double("1e308", "x"), 1e308);
    for (const char* bad : {"", "abc", "1.5x", "inf", "-inf", "nan", "1e400", "1e-400", "4.9e-324", "1,5", "."}) {
        EXPECT_EQ(message_of([&] { zv::parse_nep_double(bad, "value"); }), std::string("invalid value: ") + bad)
            << bad;
    }
    // A token is a view: bytes after it are not read.
    const std::string text = "2.5e1junk";
    // The view holds only "2.5e1", which is 25. A parser that read past the view's end would see
    // "junk" and fail.
    EXPECT_EQ(zv::parse_nep_double(std::string_view(text).substr(0, 5), "x"), 25.0);
}

TEST(NepParse, CheckedProductReportsOverflow) {
    // 2^31 × 2^32 = 2^63 fits in 64 unsigned bits, but 2^32 × 2^32 = 2^64 is one bit too wide. The
    // error text is "NEP " plus the label plus " is too large".
    EXPECT_EQ(zv::checked_nep_product(1ull << 31, 1ull << 32, "x"), 1ull << 63);
    try {
        zv::checked_nep_product(1ull << 32, 1ull << 32, "radial basis");
        FAIL() << "no overflow";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "NEP radial basis is too large");
    }
}

// Lookup is exact and case-sensitive, with 0 for any symbol it does not know. The cases shown
// accept up to Pu (94) and give 0 for Am and Og.
TEST(NepParse, ElementSymbolsAreCaseSensitive) {
    EXPECT_EQ(zv::nep_atomic_number("H"), 1);
    EXPECT_EQ(zv::nep_atomic_number("Si"), 14);
    EXPECT_EQ(zv::nep_atomic_number("Og"), 0);
    EXPECT_EQ(zv::nep_atomic_number("Pu"), 94);
    EXPECT_EQ(zv::nep_atomic_number("Am"), 0);
    EXPECT_EQ(zv::nep_atomic_number("SI"), 0);
    EXPECT_EQ(zv::nep_atomic_number("si"), 0);
    EXPECT_EQ(zv::nep_atomic_number("S"), 16);
    EXPECT_EQ(zv::nep_atomic_number(""), 0);
}

TEST(NepKernel, AngularComponentsOfLowDegrees) {
    // The point is on the unit sphere: z = sqrt(1 − 0.2304 − 0.36) = sqrt(0.4096) = 0.64.
    const double x = 0.48, y = -0.6, z = std::sqrt(1.0 - x * x - y * y);
    double out[zv::kNepAngularComponents] = {};
    zv::nep_angular_components(x, y, z, 3, out);
    // Degree l takes 2l + 1 slots starting at l·l − 1, with (l, 0) first and then cosine and sine
    // pairs for m = 1..l. The values are unnormalised, and l_max = 3 fills 3 + 5 + 7 = 15 slots.
    const double expected[15] = {
        z, x, y,                                                     // l = 1
        3 * z * z - 1, z * x, z * y, x * x - y * y, 2 * x * y,       // l = 2
        5 * z * z * z - 3 * z, (5 * z * z - 1) * x, (5 * z * z - 1) * y, z * (x * x - y * y), z * 2 * x * y,
        x * x * x - 3 * x * y * y, 3 * x * x * y - y * y * y,        // l = 3
    };
    for (int c = 0; c < 15; ++c) {
        EXPECT_NEAR(out[c], expected[c], 1e-14) << c;
    }
    // out was zero-filled beforehand, so any write above slot 14 would show up here.
    for (int c = 15; c < zv::kNepAngularComponents; ++c) {
        EXPECT_EQ(out[c], 0.0) << c;  // degrees above l_max are left alone
    }
}

TEST(NepKernel, PoleValuesOfEveryDegree) {
    // At the pole only (l, 0) is non-zero: Q_l0(1) = 1, 2, 2, 8, 8, 16, 16, 128.
    double out[zv::kNepAngularComponents] = {};
    zv::nep_angular_components(0.0, 0.0, 1.0, 8, out);
    const double pole[9] = {0, 1, 2, 2, 8, 8, 16, 16, 128};
    for (int l = 1; l <= 8; ++l) {
        // l·l − 1 is the (l, 0) slot of degree l, and the inner loop walks its 2l slots with m >
        // 0. Each of those contains a factor of x or y and so is exactly 0 here.
        EXPECT_EQ(out[l * l - 1], pole[l]) << l;
        for (int c = 1; c <= 2 * l; ++c) {
            EXPECT_EQ(out[l * l - 1 + c], 0.0) << l << " " << c;
        }
    }
}

TEST(NepKernel, ScratchHoldsNoAngularSumsWithoutAngularBlocks) {
    // Without angular blocks the angular channels are never summed: a model
    // listing many of them (all its angular coefficients unused) must not make
    // every thread hold, and every atom clear, 80 sums per channel.
    const int n_a = 100000;
    std::string text = "nep4 1 Si\ncutoff 5 4 1 1\nn_max 1 " + std::to_string(n_a) +
                       "\nbasis_size 2 0\nl_max 0 0 0\nANN 1 0\n";
    // The file must carry exactly the number of coefficients the parser expects. One term grows
    // with n_a, so the file runs to about 100000 lines.
    const int values = 1 * (2 + 2) * 1 + 1 + 2 * 3 + (n_a + 1) + 2;
    for (int v = 0; v < values; ++v) {
        text += "0.5\n";
    }
    const zv::NepModelPtr model = zv::parse_nep_model(text, "m");
    ASSERT_EQ(model->feature_count, 2);
    ASSERT_EQ(model->angular_block_count, 0);
    // Scratch is sized from angular_block_count, not from n_a. So the 100000 angular channels
    // leave angular_sums and blocks empty, and only the two radial sums of the two features
    // remain.
    const zv::NepScratch scratch(*model);
    EXPECT_EQ(scratch.angular_sums.size(), 0u);
    EXPECT_EQ(scratch.blocks.size(), 0u);
    EXPECT_EQ(scratch.radial_sums.size(), 2u);
}
