// Building blocks of the Python classes: options records with read-write
// fields, calculators with read-only properties, close/closed and compute.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zentravolix {

namespace py = pybind11;

// An options record: default constructor, then its fields in declaration order.
template <class Options>
py::class_<Options> bind_options_class(py::module_& m, const char* name) {
    py::class_<Options> cls(m, name);
    cls.def(py::init<>());
    return cls;
}

template <class Options, class Member>
void bind_options_field(py::class_<Options>& cls, const char* name, Member Options::*member) {
    cls.def_readwrite(name, member);
}

template <class Class, class Query>
void bind_readonly_property(py::class_<Class>& cls, const char* name, Query&& query) {
    cls.def_property_readonly(name, std::forward<Query>(query));
}

// A calculator: its constructor `init`, then `feature_count` and `species`.
// The family adds its extra properties, then calls bind_calculator_close and
// registers `compute`.
template <class Calculator, class Options, class Init>
py::class_<Calculator> bind_calculator_class(py::module_& m, const char* name, Init&& init) {
    py::class_<Calculator> cls(m, name);
    cls.def(std::forward<Init>(init));
    bind_readonly_property(cls, "feature_count",
                           [](const Calculator& self) { return static_cast<int64_t>(self.feature_count()); });
    bind_readonly_property(cls, "species", [](const Calculator& self) { return std::vector<int32_t>(self.species()); });
    return cls;
}

// The same with the constructor from a copy of the options.
template <class Calculator, class Options>
py::class_<Calculator> bind_calculator_class(py::module_& m, const char* name) {
    return bind_calculator_class<Calculator, Options>(m, name, py::init<const Options&>());
}

template <class Calculator>
void bind_calculator_close(py::class_<Calculator>& cls) {
    cls.def("close", [](Calculator& self) { self.close(); });
    cls.def("closed", [](const Calculator& self) { return self.closed(); });
}

}  // namespace zentravolix
