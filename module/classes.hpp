// Building blocks of the Python classes: options records with read-write
// fields, calculators with read-only properties, close/closed and compute.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/checked_caster.hpp"

namespace zentravolix {

namespace py = pybind11;

// One field of an options record as its state sees it: the value out (text
// as its stored bytes, so that bytes that are not UTF-8 come back unchanged)
// and in, converted exactly as the attribute setter converts it (a refusal
// is a py::cast_error).
template <class Options>
struct OptionsField {
    std::string name;
    std::function<py::object(const Options&)> get;
    std::function<void(Options&, py::handle)> set;
};

// The fields of each options class in registration order, which is their
// declaration order; filled by bind_options_field, read by the state,
// copying and keyword construction (module/pickling.hpp).
template <class Options>
std::vector<OptionsField<Options>>& options_fields() {
    static std::vector<OptionsField<Options>> fields;
    return fields;
}

// An options record: default constructor, then its fields in declaration order.
template <class Options>
py::class_<Options> bind_options_class(py::module_& m, const char* name) {
    require_checked_caster<Options>();
    py::class_<Options> cls(m, name);
    cls.def(py::init<>());
    // A second import in the same process registers the fields again.
    options_fields<Options>().clear();
    return cls;
}

template <class Options, class Member>
void bind_options_field(py::class_<Options>& cls, const char* name, Member Options::*member) {
    require_checked_caster<Options>();
    cls.def_readwrite(name, member);
    OptionsField<Options> field;
    field.name = name;
    field.get = [member](const Options& o) -> py::object {
        if constexpr (std::is_same_v<Member, std::string>) {
            return py::bytes(o.*member);
        } else {
            return py::cast(o.*member);
        }
    };
    field.set = [member](Options& o, py::handle value) { o.*member = py::cast<Member>(value); };
    options_fields<Options>().push_back(std::move(field));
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
    require_checked_caster<Calculator>();
    require_checked_caster<Options>();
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
    require_checked_caster<Calculator>();
    cls.def("close", [](Calculator& self) { self.close(); });
    cls.def("closed", [](const Calculator& self) { return self.closed(); });
}

}  // namespace zentravolix
