// Static splitting of items over OpenMP threads, with cancellation polling,
// progress counting and errors carried out of the parallel region.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "module/control/control.hpp"

namespace zentravolix {

// `num_threads` of 1 or more is taken as it is; anything else means the
// runtime's maximum.
inline int resolve_thread_count(int32_t num_threads) {
    return num_threads >= 1 ? static_cast<int>(num_threads) : std::max(1, omp_get_max_threads());
}

struct StaticBlock {
    int64_t begin = 0;
    int64_t end = 0;
};

// Thread t of T: the first n mod T threads take one item more.
inline StaticBlock static_block(int64_t n, int64_t t, int64_t T) {
    const int64_t q = n / T;
    const int64_t r = n % T;
    if (t < r) {
        return {t * (q + 1), t * (q + 1) + q + 1};
    }
    return {t * q + r, t * q + r + q};
}

// Keeps the first error any worker raised; rethrown by the calling thread
// once the region has ended, so no exception ever leaves a region.
class RegionErrors {
public:
    void capture() noexcept {
        if (!failed_.exchange(true, std::memory_order_acq_rel)) {
            error_ = std::current_exception();
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
};

struct RegionOptions {
    // Add one to `completed` after every item (items are structures).
    bool count_completed = false;
    // Raise CancelledError after the region when an item was skipped or the
    // flag is set; off for callers that decide themselves.
    bool raise_on_cancel = true;
};

// Runs body(item, thread, team) for items 0..n-1, split in static blocks over
// the team actually granted. Each thread tests the control before each item and
// skips the rest of its block once it is cancelled; skips are recorded so the
// call raises CancelledError even if the flag was cleared in the meantime, and
// no caller ever reads a slot that was never filled. Returns true when any
// item was skipped.
namespace detail {

// `control` is polled for the cancel flag; `counter`, when present, counts
// every finished item.
template <class Body>
bool run_static_region(int64_t n, int32_t num_threads, const ComputeControl* control, ComputeControl* counter,
                       bool raise_on_cancel, Body&& body) {
    int team = resolve_thread_count(num_threads);
    if (n < team) {
        team = static_cast<int>(std::max<int64_t>(n, 1));
    }
    RegionErrors errors;
    std::atomic<bool> skipped{false};
    if (n > 0) {
#pragma omp parallel num_threads(team)
        {
            const int granted = omp_get_num_threads();
            const int thread = omp_get_thread_num();
            const StaticBlock block = static_block(n, thread, granted);
            for (int64_t item = block.begin; item < block.end; ++item) {
                if (errors.failed()) {
                    break;
                }
                if (is_cancelled(control)) {
                    skipped.store(true, std::memory_order_relaxed);
                    break;
                }
                try {
                    body(item, thread, granted);
                } catch (...) {
                    errors.capture();
                    break;
                }
                if (counter != nullptr) {
                    counter->add_completed();
                }
            }
        }
    }
    errors.rethrow();
    const bool any_skipped = skipped.load(std::memory_order_relaxed);
    if (raise_on_cancel && (any_skipped || is_cancelled(control))) {
        raise_cancelled_error();
    }
    return any_skipped;
}

}  // namespace detail

template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, options.count_completed ? control : nullptr,
                                     options.raise_on_cancel, std::forward<Body>(body));
}

// For callers that only read the control: nothing is counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, const ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, nullptr, options.raise_on_cancel,
                                     std::forward<Body>(body));
}

// Without a control: never cancelled, nothing counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, std::nullptr_t, RegionOptions options, Body&& body) {
    return detail::run_static_region(n, num_threads, nullptr, nullptr, options.raise_on_cancel,
                                     std::forward<Body>(body));
}

}  // namespace zentravolix
