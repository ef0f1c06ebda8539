// The storage of large results: mapped on its own and aligned to 2 MiB from
// the threshold up, from the heap below it, and refused cleanly when the
// system cannot give it.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <numeric>
#include <utility>

#include "core/large_pages.hpp"

namespace zv = zentravolix;

namespace {

constexpr std::size_t kPage = std::size_t{2} << 20;
constexpr std::size_t kThreshold = 4 * kPage;  // bytes

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kPage == 0; }

}  // namespace

TEST(LargePages, BlocksFromTheThresholdUpAreAlignedAndWholeEverywhere) {
    for (const std::size_t bytes : {kThreshold, kThreshold + 8, 3 * kThreshold + 4096 + 8}) {
        zv::LargeVector<double> values(bytes / sizeof(double));
        EXPECT_TRUE(aligned(values.data())) << bytes;
        std::iota(values.begin(), values.end(), 0.0);
        EXPECT_EQ(values.front(), 0.0);
        EXPECT_EQ(values.back(), static_cast<double>(values.size() - 1));
    }
}

TEST(LargePages, SmallBlocksComeFromTheHeapAndGrowthKeepsTheValues) {
    zv::LargeVector<int64_t> values(1000);
    std::iota(values.begin(), values.end(), int64_t{7});
    // Growing past the threshold moves the values into a mapping of its own.
    values.resize(kThreshold / sizeof(int64_t) + 1000);
    EXPECT_TRUE(aligned(values.data()));
    for (int64_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(values[static_cast<std::size_t>(i)], i + 7);
    }
    // A move hands the mapping over; the moved-from vector frees nothing.
    const int64_t* data = values.data();
    zv::LargeVector<int64_t> moved(std::move(values));
    EXPECT_EQ(moved.data(), data);
    moved.resize(10);
    moved.shrink_to_fit();
    EXPECT_EQ(moved[9], 16);
}

TEST(LargePages, ASizeTheSystemCannotMapIsABadAlloc) {
    zv::LargePageAllocator<double> allocator;
    EXPECT_THROW((void)allocator.allocate(std::size_t{1} << 60), std::bad_alloc);
    EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 4), std::bad_alloc);
}
