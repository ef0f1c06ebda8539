// Storage for the large arrays a call makes and hands to Python.
#pragma once

#include <cstddef>
#include <new>
#include <memory>
#include <vector>

#include "core/uninit_vector.hpp"

namespace zentravolix {

namespace large_pages_detail {
// Sizes from kLargeBlock up are mapped on their own, in whole 2 MiB pages;
// smaller ones come from the ordinary heap.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kLargeBlock = 4 * kLargePage;
void* map_large(std::size_t bytes);
void unmap_large(void* p, std::size_t bytes) noexcept;
}  // namespace large_pages_detail

// Like DefaultInitAllocator (new elements are left unwritten), but a large
// block is a mapping of its own, aligned to 2 MiB and offered 2 MiB pages.
//
// Such a block is written once, right after it is sized, by the call's
// threads. Through the heap it would be taken from and given back to the
// system at every call (the heap's top is trimmed when a block that large is
// freed, with the neighbour lists and scratch beside it), so each call paid
// again for the first touch of all those pages and for the trim; and with
// pages of 4 KiB the first touch of every page (a fault and the system
// zeroing it) cost more than the writes themselves. Large pages are only a
// hint: where the system has none to give, the ordinary pages serve.
template <class T>
struct LargePageAllocator : DefaultInitAllocator<T> {
    using value_type = T;
    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = LargePageAllocator<U>;
    };
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_pages_detail::kLargeBlock) {
            return std::allocator<T>().allocate(n);
        }
        return static_cast<T*>(large_pages_detail::map_large(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < large_pages_detail::kLargeBlock) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        large_pages_detail::unmap_large(p, bytes);
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace zentravolix
