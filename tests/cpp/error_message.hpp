// The message of the std::invalid_argument a call throws, for the C++ tests.
#pragma once

#include <stdexcept>
#include <string>

namespace zv_test {

// "no error" when f() returns normally; other exceptions pass through.
template <class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace zv_test
