/*
 * Maps blocks of whole large pages, aligned to a large-page boundary, outside the heap, and unmaps
 * them; unmap_large rounds the byte count up as map_large does, so it must get the count the block
 * was mapped with.
 */
#include "core/large_pages.hpp"

#include <cstdint>
#include <sys/mman.h>

namespace zentravolix::large_pages_detail {

namespace {
std::size_t whole_pages(std::size_t bytes) {
    return (bytes + kLargePage - 1) & ~(kLargePage - 1);
}
}  // namespace

void* map_large(std::size_t bytes) {
    // Keeps the rounding and the extra page from overflowing the mapping length.
    if (bytes > static_cast<std::size_t>(INT64_MAX) - 2 * kLargePage) {
        throw std::bad_alloc();
    }
    const std::size_t length = whole_pages(bytes);
    // One page more than asked for, so that an aligned start lies within;
    // the ends beyond it are given back at once.
    void* mapped = mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t first = (begin + kLargePage - 1) & ~(std::uintptr_t{kLargePage} - 1);
    if (first > begin) {
        (void)munmap(mapped, first - begin);
    }
    // The head and tail trimmed always add up to one large page: a mapping that starts 0.5 MiB
    // past an aligned address loses 1.5 MiB before and 0.5 MiB after.
    const std::uintptr_t tail = begin + length + kLargePage - (first + length);
    if (tail > 0) {
        (void)munmap(reinterpret_cast<void*>(first + length), tail);
    }
    (void)madvise(reinterpret_cast<void*>(first), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(first);
}

void unmap_large(void* p, std::size_t bytes) noexcept {
    (void)munmap(p, whole_pages(bytes));
}

}  // namespace zentravolix::large_pages_detail
