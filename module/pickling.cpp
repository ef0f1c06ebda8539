// The non-template parts of the shared pickling (module/pickling.hpp), the
// buffer behind a pickled model and ComputeControl's refusal.
#include "module/pickling.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/control.hpp"
#include "module/bindings.hpp"
#include "module/checked_caster.hpp"

namespace zentravolix {

py::tuple checked_state(py::handle state, const std::string& name, std::size_t items) {
    if (!PyTuple_Check(state.ptr())) {
        throw py::type_error(name + " state must be a tuple, not " + std::string(py::str(py::type::of(state).attr("__name__"))));
    }
    auto tuple = py::reinterpret_borrow<py::tuple>(state);
    if (tuple.empty()) {
        throw py::value_error(name + " state must not be empty");
    }
    py::handle format = tuple[0];
    if (!PyLong_CheckExact(format.ptr())) {
        throw py::type_error(name + " state format must be an int");
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(format.ptr(), &overflow);
    if (overflow != 0 || number != kStateFormat) {
        throw py::value_error("unsupported " + name + " state format: " + std::string(py::str(format)));
    }
    if (tuple.size() != items) {
        throw py::value_error(name + " state must hold " + std::to_string(items) + " items, not " +
                              std::to_string(tuple.size()));
    }
    return tuple;
}

void refuse_field(const std::string& name, const std::string& field) {
    throw py::type_error("invalid " + name + " state field: " + field);
}

bool closed_from_state(py::handle value, const std::string& name) {
    if (!PyBool_Check(value.ptr())) {
        refuse_field(name, "closed");
    }
    return value.ptr() == Py_True;
}

std::string bytes_from_state(py::handle value, const std::string& name) {
    if (PyUnicode_Check(value.ptr()) || !PyObject_CheckBuffer(value.ptr())) {
        refuse_field(name, "model");
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        refuse_field(name, "model");
    }
    std::string bytes;
    try {
        bytes.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return bytes;
}

namespace {

// The read-only buffer of model_pickle_buffer.
struct ModelBytesView {
    std::shared_ptr<const std::string> bytes;
};

}  // namespace

}  // namespace zentravolix

ZV_CHECKED_CLASS(zentravolix::ModelBytesView, nullptr);

namespace zentravolix {

void throw_already_initialised(const std::string& name) {
    throw py::type_error(name + " object is already initialised: __setstate__ builds only an object made by __new__");
}

void as_plain_method(py::handle cls, const char* name) {
    const py::object method = cls.attr(name);
    const py::handle function = py::detail::get_function(method);
    py::detail::function_record* record = function && PyCFunction_Check(function.ptr())
                                               ? py::detail::function_record_ptr_from_PyObject(
                                                     PyCFunction_GET_SELF(function.ptr()))
                                               : nullptr;
    if (record == nullptr) {
        py::pybind11_fail(std::string(name) + " is not a function of the binding library");
    }
    record->is_constructor = false;
    record->is_new_style_constructor = false;
}

py::object reduce_with_state(const py::object& self, int protocol) {
    if (protocol >= 2) {
        return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
    }
    py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

py::object model_pickle_buffer(std::shared_ptr<const std::string> bytes) {
    py::object view = py::cast(ModelBytesView{std::move(bytes)});
    return py::module_::import("pickle").attr("PickleBuffer")(view);
}

void bind_model_bytes(py::module_& m) {
    // Never seen by a user: a pickle holds its bytes, not this object.
    py::class_<ModelBytesView> cls(m, "_ModelBytes", py::buffer_protocol());
    cls.def_buffer([](ModelBytesView& v) {
        return py::buffer_info(const_cast<char*>(v.bytes->data()), 1, py::format_descriptor<uint8_t>::format(),
                               static_cast<py::ssize_t>(v.bytes->size()), true);
    });
    // Refused at every protocol with the message protocol 2 gives: below it,
    // copyreg's old road would end the process (reduce_with_state).
    cls.def("__reduce_ex__", [](const py::object& self, const py::object&) -> py::object {
        // An object made by __new__ says so first.
        static_cast<void>(self.cast<const ModelBytesView&>());
        throw py::type_error("cannot pickle '_descriptor_cpp._ModelBytes' object");
    });
}

void bind_control_pickling(py::module_& m) {
    // A control is shared by the calls of one process and lives as long as
    // they do; a copy elsewhere would report nothing and cancel nothing.
    auto control = py::reinterpret_borrow<py::class_<ComputeControl, std::shared_ptr<ComputeControl>>>(
        m.attr("ComputeControl"));
    control.def("__reduce_ex__", [](const py::object& self, const py::object&) -> py::object {
        // An object made by __new__ says so first.
        static_cast<void>(self.cast<const ComputeControl&>());
        throw py::type_error("cannot pickle or copy ComputeControl: it belongs to the compute calls of one process");
    });
}

}  // namespace zentravolix
