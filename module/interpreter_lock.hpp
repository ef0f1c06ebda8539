// Giving up the interpreter lock for work that touches no Python object, and
// taking it back.
//
// The lock is taken back by an ordinary call once the work has ended, never
// by a destructor: while the interpreter shuts down, CPython 3.13 ends any
// other thread that asks for the lock by unwinding its stack (a thread
// exit). Such an unwinding cannot pass a destructor, which is noexcept, nor
// start while an error of the call is already unwinding; either ends the
// whole process. So the work's error is held, the lock taken back with no
// error in flight, and only then is the error raised again.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zentravolix {

namespace detail {

// The thread state this thread saved when it last gave up the lock, so that
// work running without it can take it back for a moment.
PyThreadState*& released_thread_state() noexcept;

template <class Fn>
using Stored = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn&>>, bool, std::invoke_result_t<Fn&>>;

// fn()'s value, or nothing and its error in `error`. No thread exit can
// unwind through here: the only one a call meets, the shutting-down
// interpreter's, stops the thread in retake_interpreter_lock.
template <class Fn>
std::optional<Stored<Fn>> capture(Fn& fn, std::exception_ptr& error) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
            fn();
            return true;
        } else {
            return fn();
        }
    } catch (...) {
        error = std::current_exception();
    }
    return std::nullopt;
}

template <class Fn>
std::invoke_result_t<Fn&> deliver(std::optional<Stored<Fn>>& value, const std::exception_ptr& error) {
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<std::invoke_result_t<Fn&>>) {
        return std::move(*value);
    }
}

}  // namespace detail

// Takes the interpreter lock back with the thread state `state`. A thread
// that the shutting-down interpreter ends here does not unwind: it stops for
// good, holding nothing, and the process ends with the status the main
// thread gives it (what CPython does itself from 3.14 on). Unwinding it
// would run the call's destructors, Python references among them, without
// the lock while the main thread finalises.
void retake_interpreter_lock(PyThreadState* state);

// Runs work() without the interpreter lock and returns its value, or raises
// its error, once the lock is held again.
template <class Work>
std::invoke_result_t<Work&> without_interpreter_lock(Work&& work) {
    PyThreadState*& saved = detail::released_thread_state();
    PyThreadState* const outer = saved;
    PyThreadState* const state = PyEval_SaveThread();
    saved = state;
    std::exception_ptr error;
    auto value = detail::capture(work, error);
    saved = outer;
    retake_interpreter_lock(state);
    return detail::deliver<Work>(value, error);
}

// Inside work run by without_interpreter_lock, on the thread that gave the
// lock up: runs fn() with the lock held for a moment (to make a result
// array, say), then gives it up again; fn's error is raised after that.
template <class Fn>
std::invoke_result_t<Fn&> with_interpreter_lock(Fn&& fn) {
    PyThreadState*& saved = detail::released_thread_state();
    PyThreadState* const state = saved;
    retake_interpreter_lock(state);
    saved = nullptr;
    std::exception_ptr error;
    auto value = detail::capture(fn, error);
    PyEval_SaveThread();
    saved = state;
    return detail::deliver<Fn>(value, error);
}

}  // namespace zentravolix
