// Refusals for size: the error type, the printed sizes and the message form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/checked.hpp"

namespace zv = zentravolix;

namespace {

// Counts below a million print exactly, larger ones as one decimal times a power of ten, so
// 2147483647 prints 2.1e9; a long double argument carries 8.9e922, beyond the range of double, and
// infinity prints as inf.
TEST(SizeText, ExactBelowAMillionTwoDigitsAbove) {
    EXPECT_EQ(zv::size_text(0), "0");
    EXPECT_EQ(zv::size_text(3), "3");
    EXPECT_EQ(zv::size_text(999999), "999999");
    EXPECT_EQ(zv::size_text(1e6L), "1.0e6");
    EXPECT_EQ(zv::size_text(4.2e15L), "4.2e15");
    EXPECT_EQ(zv::size_text(2147483647.0L), "2.1e9");
    EXPECT_EQ(zv::size_text(8.9e922L), "8.9e922");
    EXPECT_EQ(zv::size_text(std::numeric_limits<long double>::infinity()), "inf");
}

TEST(TooLarge, IsAnAllocationFailureThatSaysWhatDidNotFit) {
    // A kind holds a name, a unit and the bytes per unit; the byte figure is count times that
    // size, e.g. 4.2e15 * 48 = 2.016e17, printed 2.0e17.
    const zv::HeldKind entries{"neighbor list", "entries", 48.0};
    try {
        // The refusal is caught as std::bad_alloc, so code that already handles a failed
        // allocation also handles a size refusal.
        zv::throw_too_large(entries, 4.2e15L);
        FAIL();
    } catch (const std::bad_alloc& error) {
        EXPECT_STREQ(error.what(), "neighbor list too large to hold: 4.2e15 entries, 2.0e17 bytes");
    }
    // The true flag puts at least before the count; 3e9 * 48 gives 1.44e11 bytes, and limit_detail
    // appends the limit in the stated unit.
    EXPECT_EQ(zv::too_large_message(entries, 3e9L, zv::limit_detail(2147483647.0L, "entries"), true),
              "neighbor list too large to hold: at least 3.0e9 entries, 1.4e11 bytes, limit 2.1e9 entries");
    // Not memory: no bytes.
    EXPECT_EQ(zv::too_large_message({"lattice shift of atom 1", "cells"}, 1.77e11L, zv::input_detail("cutoff", 1e4)),
              "lattice shift of atom 1 too large to hold: 1.8e11 cells, for cutoff 10000");
}

// An infinite or NaN count prints as at least the largest double, 1.8e308, with or without the
// flag; its bytes are 1.797e308 * 96, about 1.7e310, and a kind with no byte size prints no bytes.
TEST(TooLarge, CountsThatOverflowedAreGivenAsAtLeastTheLargestDouble) {
    const zv::HeldKind images{"periodic images", "images", 96.0};
    const long double inf = std::numeric_limits<long double>::infinity();
    const std::string expected =
        "periodic images too large to hold: at least 1.8e308 images, 1.7e310 bytes, for cutoff 1e+308";
    EXPECT_EQ(zv::too_large_message(images, inf, zv::input_detail("cutoff", 1e308)), expected);
    EXPECT_EQ(zv::too_large_message(images, inf, zv::input_detail("cutoff", 1e308), true), expected);
    EXPECT_EQ(zv::too_large_message(images, std::nanl(""), zv::input_detail("cutoff", 1e308)), expected);
    EXPECT_EQ(zv::too_large_message({"lattice shift of atom 0", "cells"}, inf),
              "lattice shift of atom 0 too large to hold: at least 1.8e308 cells");
}

TEST(TooLarge, CheckedSizesNameTheirKind) {
    const zv::HeldKind row{"MBTR row", "values", 8.0};
    // held_product returns the product when it fits and otherwise throws naming the kind: 2^40 *
    // 2^30 = 2^70, about 1.2e21 values, times 8 bytes gives about 9.4e21.
    EXPECT_EQ(zv::held_product(row, 3, 5, 7), 105);
    try {
        zv::held_product(row, int64_t{1} << 40, int64_t{1} << 30);
        FAIL();
    } catch (const zv::TooLargeError& error) {
        EXPECT_STREQ(error.what(), "MBTR row too large to hold: 1.2e21 values, 9.4e21 bytes");
    }
    // An allocation that fails, or a container that refuses the length, is
    // refused with the size asked for.
    try {
        // holding runs the action and turns a std::bad_alloc into a TooLargeError that states the
        // count it was given: 1e12 values and 8e12 bytes.
        zv::holding(row, 1e12L, [] { throw std::bad_alloc(); });
        FAIL();
    } catch (const zv::TooLargeError& error) {
        EXPECT_STREQ(error.what(), "MBTR row too large to hold: 1.0e12 values, 8.0e12 bytes");
    }
    try {
        // By the standard, reserve beyond max_size throws std::length_error, and holding refuses
        // that the same way as a failed allocation.
        zv::holding(row, 5e18L, [] {
            std::vector<double> v;
            v.reserve(v.max_size() + 1);
        });
        FAIL();
    } catch (const zv::TooLargeError& error) {
        EXPECT_STREQ(error.what(), "MBTR row too large to hold: 5.0e18 values, 4.0e19 bytes");
    }
}

TEST(GrownScratch, GrowsNeverShrinksAndNamesWhatCouldNotGrow) {
    std::vector<double> scratch(4, 2.0);
    // Asking for fewer values than the buffer holds leaves it unchanged and returns its data
    // pointer; growing fills only the new tail with the fill value.
    EXPECT_EQ(zv::grown_scratch(scratch, 2, "ACSF scratch"), scratch.data());
    EXPECT_EQ(scratch.size(), 4u);
    zv::grown_scratch(scratch, 6, "ACSF scratch", -1.0);
    EXPECT_EQ(scratch, (std::vector<double>{2.0, 2.0, 2.0, 2.0, -1.0, -1.0}));
    // More values than the container can hold.
    try {
        // 2^61 doubles are more than std::vector<double> can hold on common 64-bit targets; 2^61
        // is about 2.3e18 values, and at 8 bytes each about 1.8e19 bytes.
        zv::grown_scratch(scratch, std::size_t{1} << 61, "ACSF scratch");
        FAIL();
    } catch (const zv::TooLargeError& error) {
        EXPECT_STREQ(error.what(), "ACSF scratch too large to hold: 2.3e18 values, 1.8e19 bytes");
    }
    // The refused growth leaves the buffer at its earlier six values.
    EXPECT_EQ(scratch.size(), 6u);
}

TEST(TooLarge, MemoryBudgetRefusalsGiveTheLimit) {
    // The budget set here outlasts the call, so the test resets it at the end; 10000 images of 96
    // bytes (9.6e5) fit under 2^20 = 1048576 bytes, printed 1.0e6, while 20000 (1.92e6) do not.
    zv::set_memory_budget(1 << 20);
    const zv::HeldKind images{"periodic images", "images", 96.0};
    EXPECT_NO_THROW(zv::require_memory(images, 10000));
    try {
        zv::require_memory(images, 20000, zv::input_detail("cutoff", 2.5));
        FAIL();
    } catch (const zv::TooLargeError& error) {
        EXPECT_STREQ(error.what(),
                     "periodic images too large to hold: 20000 images, 1.9e6 bytes, limit 1.0e6 bytes, for cutoff 2.5");
    }
    // Zero restores a default budget, of which the test asserts only that it exceeds 2^20 bytes.
    zv::set_memory_budget(0);
    EXPECT_GT(zv::memory_budget(), 1 << 20);
}

}  // namespace
