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

// `num_threads` of 1 or more is taken as it is, up to a few threads per
// processor (or the runtime's maximum, if that is more); anything else means
// the runtime's maximum. The cap matters: the runtime ends the whole process
// when it cannot create a thread it was asked for, and threads beyond the
// processors only wait for each other.
inline int resolve_thread_count(int32_t num_threads) {
    const int most = std::max({omp_get_max_threads(), 4 * omp_get_num_procs(), 1});
    return num_threads >= 1 ? std::min(static_cast<int>(num_threads), most) : std::max(1, omp_get_max_threads());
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
    // Smallest number of items worth a thread of its own: the team is cut to
    // n / min_items_per_thread threads (at least one), and a team of one runs
    // on the calling thread without opening a region. Small work thus never
    // pays for waking, and waiting on, threads that would have little to do.
    int64_t min_items_per_thread = 1;
    // Threads claim chunks of items from a shared cursor instead of fixed
    // blocks, so a thread the system has descheduled does not hold up the
    // others' work. Only for bodies whose items write disjoint outputs and do
    // not accumulate into per-thread state (the grouping of items per thread
    // then varies from run to run).
    bool dynamic = false;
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
// Items per claim of the dynamic split: a quarter of an even share of what
// is left. The first claims are large, so the shared cursor is seldom
// touched; the last ones are single items, so a thread the system has slowed
// down holds little when the others run out of work. About 4 T ln(n / 4 T)
// claims in all.
inline int64_t dynamic_claim(int64_t remaining, int granted) {
    return std::max<int64_t>(1, remaining / (4 * static_cast<int64_t>(granted)));
}

// The threads of a region that have run out of items wait here, asleep,
// until the whole team has: they then reach the region's closing barrier
// together. The runtime's own barrier spins by default, and on a machine
// busier than its cores the spinning threads keep a late member (or the
// caller's thread) off a core for a whole scheduling slice.
class TeamRendezvous {
public:
    explicit TeamRendezvous(int team) : team_(team) {}
    void arrive_and_wait() noexcept {
        const int seen = arrived_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (seen == team_) {
            arrived_.notify_all();
            return;
        }
        int now = seen;
        while (now < team_) {
            arrived_.wait(now, std::memory_order_acquire);
            now = arrived_.load(std::memory_order_acquire);
        }
    }

private:
    const int team_;
    std::atomic<int> arrived_{0};
};

// `control` is polled for the cancel flag; `counter`, when present, counts
// every finished item.
template <class Body>
bool run_static_region(int64_t n, int32_t num_threads, const ComputeControl* control, ComputeControl* counter,
                       const RegionOptions& options, Body&& body) {
    int team = resolve_thread_count(num_threads);
    const int64_t per_thread = std::max<int64_t>(options.min_items_per_thread, 1);
    const int64_t worth = std::max<int64_t>(n / per_thread, 1);
    if (worth < team) {
        team = static_cast<int>(worth);
    }
    RegionErrors errors;
    std::atomic<bool> skipped{false};
    // One item: false when the loop must stop.
    auto run_item = [&](int64_t item, int thread, int granted) {
        if (errors.failed()) {
            return false;
        }
        if (is_cancelled(control)) {
            skipped.store(true, std::memory_order_relaxed);
            return false;
        }
        try {
            body(item, thread, granted);
        } catch (...) {
            errors.capture();
            return false;
        }
        if (counter != nullptr) {
            counter->add_completed();
        }
        return true;
    };
    if (n > 0 && team == 1) {
        for (int64_t item = 0; item < n; ++item) {
            if (!run_item(item, 0, 1)) {
                break;
            }
        }
    } else if (n > 0) {
        std::atomic<int64_t> cursor{0};
        std::atomic<bool> stop{false};
        TeamRendezvous rendezvous(team);
#pragma omp parallel num_threads(team)
        {
            const int granted = omp_get_num_threads();
            const int thread = omp_get_thread_num();
            if (options.dynamic) {
                while (!stop.load(std::memory_order_relaxed)) {
                    int64_t begin = cursor.load(std::memory_order_relaxed);
                    int64_t end = begin;
                    do {
                        if (begin >= n) {
                            break;
                        }
                        end = std::min(n, begin + dynamic_claim(n - begin, granted));
                    } while (!cursor.compare_exchange_weak(begin, end, std::memory_order_relaxed));
                    if (begin >= n) {
                        break;
                    }
                    for (int64_t item = begin; item < end; ++item) {
                        if (!run_item(item, thread, granted)) {
                            stop.store(true, std::memory_order_relaxed);
                            break;
                        }
                    }
                }
            } else {
                const StaticBlock block = static_block(n, thread, granted);
                for (int64_t item = block.begin; item < block.end; ++item) {
                    if (!run_item(item, thread, granted)) {
                        break;
                    }
                }
            }
            // A team smaller than asked for (a nested region) has fewer
            // members to wait for.
            if (granted == team) {
                rendezvous.arrive_and_wait();
            }
        }
    }
    errors.rethrow();
    const bool any_skipped = skipped.load(std::memory_order_relaxed);
    if (options.raise_on_cancel && (any_skipped || is_cancelled(control))) {
        raise_cancelled_error();
    }
    return any_skipped;
}

}  // namespace detail

template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, options.count_completed ? control : nullptr, options,
                                     std::forward<Body>(body));
}

// For callers that only read the control: nothing is counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, const ComputeControl* control, RegionOptions options,
                         Body&& body) {
    return detail::run_static_region(n, num_threads, control, nullptr, options, std::forward<Body>(body));
}

// Without a control: never cancelled, nothing counted.
template <class Body>
bool parallel_for_static(int64_t n, int32_t num_threads, std::nullptr_t, RegionOptions options, Body&& body) {
    return detail::run_static_region(n, num_threads, nullptr, nullptr, options, std::forward<Body>(body));
}

}  // namespace zentravolix
