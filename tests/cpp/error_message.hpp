// The message of the error a call throws (std::invalid_argument unless told), for the C++ tests.
#pragma once

#include <stdexcept>
#include <string>

namespace zv_test {

// The message of the error of type E that f() throws, `none` when f() returns
// normally; other exceptions pass through.
template <class E = std::invalid_argument, class F>
std::string message_of(F&& f, const char* none = "no error") {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return none;
}

}  // namespace zv_test
