#include "module/interpreter_lock.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace zentravolix {

namespace detail {

PyThreadState*& released_thread_state() noexcept {
    thread_local PyThreadState* state = nullptr;
    return state;
}

}  // namespace detail

namespace {

// Signals go to the other threads; nothing wakes this one again.
[[noreturn]] void park_thread() noexcept {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        pause();
    }
}

}  // namespace

// What can leave PyEval_RestoreThread by unwinding is only the thread exit
// (it is C and raises no C++ error), so everything caught here is that.
void retake_interpreter_lock(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park_thread();
    }
}

}  // namespace zentravolix
