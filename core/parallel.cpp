#include "core/parallel.hpp"

#include <pthread.h>

namespace zentravolix {

namespace {

std::atomic<bool> fork_notice_due{false};
pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;

// Runs in the child of every fork() once registered, on its only thread.
void after_fork_in_child() {
    if (detail::threads_started_flag.load(std::memory_order_relaxed)) {
        detail::lost_to_fork_flag.store(true, std::memory_order_relaxed);
        fork_notice_due.store(true, std::memory_order_relaxed);
    }
}

void register_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

}  // namespace

void note_threads_starting() noexcept {
    if (!detail::threads_started_flag.load(std::memory_order_acquire)) {
        // pthread_once, not a static: a fork in the middle of it leaves the
        // child free to run it again, where a half-made static would block.
        pthread_once(&fork_handler_once, register_fork_handler);
        // Stored before the first thread starts, so a fork that can copy a
        // thread's traces also copies the flag.
        detail::threads_started_flag.store(true, std::memory_order_seq_cst);
    }
}

bool take_fork_notice() noexcept { return fork_notice_due.exchange(false, std::memory_order_relaxed); }

}  // namespace zentravolix
