// Checked 64-bit arithmetic for sizes computed from user input or files.
// An overflow of a parameter's size is reported with the caller's own
// invalid-parameter message, before anything is allocated; storage that
// cannot be held is refused with a TooLargeError that says what did not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zentravolix {

[[noreturn]] inline void throw_invalid(const char* message) { throw std::invalid_argument(message); }
[[noreturn]] inline void throw_invalid(const std::string& message) { throw std::invalid_argument(message); }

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

// ---------------------------------------------------------------------------
// Storage too large to hold.
//
// Every refusal for size reads
//   "<what> too large to hold: <count> <unit>, <bytes> bytes[, limit <limit>][, for <input> <value>]"
// with "at least " before the count when a pass stopped as soon as it knew
// the size could not be held. Counts and bytes are printed exactly below a
// million and with two digits above ("4.2e15"); they are worked out in long
// double, so sizes far beyond 64 bits are still reported. A count that
// overflowed on its way (inf or NaN) is given as "at least 1.8e308", the
// largest double, with its bytes: never as "inf".

// An allocation failure (MemoryError in Python) that carries its message.
class TooLargeError : public std::bad_alloc {
public:
    explicit TooLargeError(std::string_view message) noexcept;
    const char* what() const noexcept override { return message_; }

private:
    char message_[256];
};

// One kind of storage: what it is, the unit it is counted in and the bytes
// one unit takes in all the arrays that grow with it (0: not memory, such as
// a lattice shift that a 32-bit field cannot hold).
struct HeldKind {
    std::string_view what;
    std::string_view unit;
    double unit_bytes = 0.0;
};

// "4.2e15", "3", "inf".
std::string size_text(long double value);

// ", limit 2.1e9 images"; memory_limit_detail() gives ", limit <budget> bytes".
std::string limit_detail(long double limit, std::string_view unit);
std::string memory_limit_detail();
// An input's value as it is shown: "10000", "0.001", "1e+308".
std::string value_text(double value);
// ", for cutoff 10000": the input whose value made the size.
std::string input_detail(std::string_view name, double value);

std::string too_large_message(const HeldKind& kind, long double count, std::string_view detail = {},
                              bool at_least = false);
[[noreturn]] void throw_too_large(const HeldKind& kind, long double count, std::string_view detail = {},
                                  bool at_least = false);

// The bytes of memory this process could ever use: physical memory and swap,
// or a lower address-space or data-size limit. Linux grants far larger
// requests and fails only while their pages are touched, so storage known to
// exceed this is refused before it is allocated. The memory is asked of the
// system once a process, the limits at every call (which may lower them).
double memory_budget();

// Storage of at most 64 MiB is taken to fit without asking: every process
// has that much, asking costs system calls that the search of a small
// structure would feel, and an allocation that still fails is refused where
// it is made (holding()). A budget set for a test is always asked.
bool surely_held(long double bytes) noexcept;
// Replaces the budget by `bytes` (0 restores it), for the tests of sizes
// that cannot be held.
void set_memory_budget(int64_t bytes);

// A detail given as text, or as a function that makes it: a detail that
// formats a value is then made only for a refusal, not for every success.
inline std::string_view detail_text(std::string_view detail) { return detail; }
template <class MakeDetail>
    requires std::is_invocable_r_v<std::string, MakeDetail&>
std::string detail_text(MakeDetail& make) {
    return make();
}

// Whether `count` units of `kind` fit the memory budget.
bool fits_memory(const HeldKind& kind, long double count);

// `count` units of `kind` must fit the memory budget.
template <class Detail = std::string_view>
void require_memory(const HeldKind& kind, long double count, Detail&& detail = {}) {
    if (!fits_memory(kind, count)) {
        throw_too_large(kind, count, memory_limit_detail() + std::string(detail_text(detail)));
    }
}

// Product of non-negative sizes of `kind`; one beyond 64 bits is refused
// with the full product.
template <class... Ts>
int64_t held_product(const HeldKind& kind, int64_t first, Ts... rest) {
    int64_t out = first;
    bool overflow = false;
    ((overflow |= __builtin_mul_overflow(out, static_cast<int64_t>(rest), &out)), ...);
    if (overflow) {
        throw_too_large(kind, (static_cast<long double>(first) * ... * static_cast<long double>(rest)));
    }
    return out;
}

// `count` units of `kind` in elements of T: the element count must fit the
// container and its bytes a signed 64-bit count.
template <class T>
std::size_t held_elements(const HeldKind& kind, long double count, int64_t elements) {
    if (elements < 0 || static_cast<uint64_t>(elements) > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
        static_cast<uint64_t>(elements) * sizeof(T) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw_too_large(kind, count);
    }
    return static_cast<std::size_t>(elements);
}

// Runs allocate(), which allocates the storage of `count` units of `kind`:
// an allocation that fails (or a container that refuses the length) is
// refused with the size it asked for. Refusals already named pass unchanged.
template <class Allocate, class Detail = std::string_view>
decltype(auto) holding(const HeldKind& kind, long double count, Allocate&& allocate, Detail&& detail = {}) {
    try {
        return allocate();
    } catch (const TooLargeError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_too_large(kind, count, detail_text(detail));
    } catch (const std::length_error&) {
        throw_too_large(kind, count, detail_text(detail));
    }
}

// holding(), after refusing storage known to exceed the memory budget: the
// system would grant such a request and fail only while its pages are
// touched, slowly.
template <class Allocate, class Detail = std::string_view>
decltype(auto) holding_in_memory(const HeldKind& kind, long double count, Allocate&& allocate, Detail&& detail = {}) {
    require_memory(kind, count, detail);
    return holding(kind, count, std::forward<Allocate>(allocate), detail);
}

// The growth of grown_scratch() below, a call out of its callers' loops.
template <class T>
void grow_scratch(std::vector<T>& values, std::size_t n, std::string_view what, const T& fill) {
    holding({what, "values", static_cast<double>(sizeof(T))}, static_cast<long double>(n),
            [&] { values.resize(n, fill); });
}

// A thread's scratch array grown to at least n elements (new ones are
// `fill`), never shrunk; growth that cannot be held is refused as `what`, in
// values of T.
template <class T>
inline T* grown_scratch(std::vector<T>& values, std::size_t n, std::string_view what, const T& fill = T()) {
    if (values.size() < n) [[unlikely]] {
        grow_scratch(values, n, what, fill);
    }
    return values.data();
}

}  // namespace zentravolix
