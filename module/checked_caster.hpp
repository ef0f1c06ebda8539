// Objects made without their constructor. `cls.__new__(cls)` (what copy and
// pickle call before __setstate__, and what a refused __setstate__ leaves)
// gives an instance with no C++ value; the binding library's generic caster
// would hand its members uninitialised storage. Every class of the module
// therefore has a checked caster that raises a TypeError for such an object
// before any member runs:
//   "SoapCalculator object was not initialised: build it with
//    SoapCalculator(options)".
//
// A caster specialisation must be seen by every translation unit that casts
// its type (or two units would disagree on the caster): a family declares
// those of its classes with ZV_CHECKED_CLASS at the top of the one binding
// file that registers them, before any code; ComputeControl's are declared
// below, for every entry that takes a control.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>

#include "core/control.hpp"

namespace zentravolix {

namespace py = pybind11;

// The base of every checked caster, so that registering a class can insist
// on one (require_checked_caster).
struct CheckedCaster {};

template <class Class>
constexpr void require_checked_caster() {
    static_assert(std::is_base_of_v<CheckedCaster, py::detail::make_caster<Class>>,
                  "declare the class's caster with ZV_CHECKED_CLASS before registering it");
}

// Whether `src`, an instance of `type`'s class, was built: its constructor
// (or __setstate__) ran and registered the value.
inline bool built_instance(py::handle src, const py::detail::type_info* type) {
    auto* instance = reinterpret_cast<py::detail::instance*>(src.ptr());
    if (Py_TYPE(src.ptr()) == type->type && instance->simple_layout) {
        return instance->simple_instance_registered;
    }
    const py::detail::value_and_holder v_h = instance->get_value_and_holder(type, false);
    // (A value_and_holder tests true when it holds a value, which an unbuilt
    // one need not; `inst` tells whether the class was found at all.)
    return v_h.inst == nullptr || v_h.instance_registered();
}

// The TypeError for an unbuilt instance of `type`'s class, built by
// `Name` + `arguments` (no public constructor when `arguments` is null).
[[noreturn]] void throw_not_initialised(const py::detail::type_info* type, const char* arguments);

// Raises that TypeError when `src` is an unbuilt instance of `type`'s class;
// anything else is left to the caster.
inline void refuse_unbuilt(py::handle src, const py::detail::type_info* type, const char* arguments) {
    if (type != nullptr && src && PyObject_TypeCheck(src.ptr(), type->type) && !built_instance(src, type))
        [[unlikely]] {
        throw_not_initialised(type, arguments);
    }
}

}  // namespace zentravolix

// The checked caster of the registered class `Type`, whose Python
// constructor takes `arguments` (a string literal such as "(options)", or
// nullptr). At namespace scope, outside any namespace.
#define ZV_CHECKED_CLASS(Type, arguments)                                                          \
    template <>                                                                                    \
    class pybind11::detail::type_caster<Type> : public pybind11::detail::type_caster_base<Type>,  \
                                                public ::zentravolix::CheckedCaster {              \
    public:                                                                                        \
        bool load(pybind11::handle src, bool convert) {                                            \
            ::zentravolix::refuse_unbuilt(src, typeinfo, arguments);                               \
            return type_caster_base<Type>::load(src, convert);                                     \
        }                                                                                          \
    }

ZV_CHECKED_CLASS(zentravolix::ComputeControl, "()");

// The control as the entries take it (ControlPtr, None for none).
template <>
class pybind11::detail::type_caster<std::shared_ptr<zentravolix::ComputeControl>>
    : public pybind11::detail::copyable_holder_caster<zentravolix::ComputeControl,
                                                      std::shared_ptr<zentravolix::ComputeControl>>,
      public zentravolix::CheckedCaster {
public:
    bool load(pybind11::handle src, bool convert) {
        ::zentravolix::refuse_unbuilt(src, typeinfo, "()");
        return copyable_holder_caster::load(src, convert);
    }
};
