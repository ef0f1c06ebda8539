// What every calculator shares: the closed flag and the mutex that runs its
// calls one at a time.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace zentravolix {

enum class ClosedOrder {
    lock_then_closed,  // take the mutex, then refuse a closed calculator
    closed_then_lock,  // refuse a closed calculator, then take the mutex
};

class CalculatorBase {
public:
    CalculatorBase(const char* closed_message, ClosedOrder order) : closed_message_(closed_message), order_(order) {}
    // Open or closed as `other` is, with the same message and order, and a
    // mutex of its own: a copy's calls never wait for the original's.
    CalculatorBase(const CalculatorBase& other)
        : closed_(other.closed()), closed_message_(other.closed_message_), order_(other.order_) {}
    CalculatorBase& operator=(const CalculatorBase&) = delete;

    // Never takes the mutex: a running call finishes, the next one is refused.
    void close() noexcept { closed_.store(true, std::memory_order_relaxed); }
    bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

    // Takes the mutex and refuses a closed calculator, in this calculator's
    // order. Must be called without the interpreter lock.
    std::unique_lock<std::mutex> acquire() const {
        if (order_ == ClosedOrder::closed_then_lock) {
            throw_if_closed();
            return std::unique_lock<std::mutex>(mutex_);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        throw_if_closed();
        return lock;
    }

private:
    void throw_if_closed() const {
        if (closed()) {
            throw std::runtime_error(closed_message_);
        }
    }

    mutable std::mutex mutex_;
    std::atomic<bool> closed_{false};
    const char* closed_message_;
    ClosedOrder order_;
};

}  // namespace zentravolix
