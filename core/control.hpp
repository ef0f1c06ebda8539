// Progress and cancellation record shared between Python and running calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace zentravolix {

// Thrown by compute code when the caller cancelled; its message never varies.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// All fields are atomics with relaxed ordering: workers only need to see the
// flag eventually, and the counter is the only shared value they change.
struct ComputeControl {
    std::atomic<bool> cancelled_flag{false};
    std::atomic<int64_t> completed_count{0};
    std::atomic<int64_t> total_count{0};

    // Three separate stores, in this order; not one indivisible update.
    void reset(int64_t total) {
        cancelled_flag.store(false, std::memory_order_relaxed);
        completed_count.store(0, std::memory_order_relaxed);
        total_count.store(total, std::memory_order_relaxed);
    }
    void cancel() { cancelled_flag.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_flag.load(std::memory_order_relaxed); }
    int64_t completed() const { return completed_count.load(std::memory_order_relaxed); }
    int64_t total() const { return total_count.load(std::memory_order_relaxed); }
    void add_completed(int64_t n = 1) { completed_count.fetch_add(n, std::memory_order_relaxed); }
};

using ControlPtr = std::shared_ptr<ComputeControl>;

// The caller's control (one more owner) or, for None, a private zeroed one.
ControlPtr control_or_default(const ControlPtr& control);

[[noreturn]] void raise_cancelled_error();

inline bool is_cancelled(const ComputeControl* control) {
    return control != nullptr && control->cancelled();
}

// Throws CancelledError when the control exists and is cancelled. Cheap (one
// relaxed load), so work inside one atom or one structure calls it every so
// many terms: a long item then does not hold a cancel up.
inline void throw_if_cancelled(const ComputeControl* control) {
    if (is_cancelled(control)) [[unlikely]] {
        raise_cancelled_error();
    }
}
inline void throw_if_cancelled(const ControlPtr& control) { throw_if_cancelled(control.get()); }

// For a loop over many cheap terms: the same test, at one term in 4096.
inline void throw_if_cancelled_at(const ComputeControl* control, int64_t term) {
    if ((term & 4095) == 4095) {
        throw_if_cancelled(control);
    }
}

}  // namespace zentravolix
