// The module's only exported entry point. The binding library's multi-phase
// start-up refuses other interpreter versions, caches the completed module
// per interpreter and declares sub-interpreters unsupported.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

PYBIND11_MODULE(_descriptor_cpp, m, pybind11::multiple_interpreters::not_supported()) {
    zentravolix::bind_module(m);
}
