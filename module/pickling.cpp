// Pickling, copying and keyword construction of the options records and the
// calculators, and the `options` read-back of every calculator. Added to the
// classes once they are all registered, so the family bindings stay as they
// are.
//
// States are tuples that begin with a format number:
//   options:     (format, field, field, ...), the fields in declaration
//                order, text as its stored bytes;
//   calculators: (format, options state, closed) and, for the calculators
//                built from a file, a fourth item: the bytes read from it
//                (None for an MTP calculator without a potential), so that
//                a calculator comes back on a machine without the file.
// A state is checked completely before anything is built; a refusal is a
// TypeError (a value of the wrong type) or a ValueError (a wrong length, an
// unknown format, options or a model the calculator refuses).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "acsf/acsf.hpp"
#include "acsf/vestra_mlff.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "core/control.hpp"
#include "module/interpreter_lock.hpp"
#include "mtp/mtp.hpp"
#include "nep/calculator.hpp"
#include "soap/calculator.hpp"
#include "soap/options.hpp"
#include "soap/polysoap_calculator.hpp"
#include "soap/polysoap_options.hpp"

namespace zentravolix {

namespace {

// The one state format written; a later format raises its number, and an
// older reader refuses the newer state by it.
constexpr long long kStateFormat = 1;

// `state` as a tuple of `items` items whose first is kStateFormat.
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

[[noreturn]] void refuse_field(const std::string& name, const std::string& field) {
    throw py::type_error("invalid " + name + " state field: " + field);
}

// ---------------------------------------------------------------- options

template <class Options>
py::tuple options_state(const Options& options) {
    const auto& fields = options_fields<Options>();
    py::tuple state(1 + fields.size());
    state[0] = py::int_(kStateFormat);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        state[i + 1] = fields[i].get(options);
    }
    return state;
}

template <class Options>
Options options_from_state(py::handle state, const std::string& name) {
    const auto& fields = options_fields<Options>();
    const py::tuple tuple = checked_state(state, name, 1 + fields.size());
    Options options;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        try {
            fields[i].set(options, tuple[i + 1]);
        } catch (const py::cast_error&) {
            refuse_field(name, fields[i].name);
        }
    }
    return options;
}

template <class Options>
void bind_options_pickling(py::module_& m, const char* name) {
    auto cls = py::reinterpret_borrow<py::class_<Options>>(m.attr(name));
    const std::string class_name = name;
    // Every field by its name, converted as assigning it converts it. A
    // refused value leaves nothing behind: the record is built apart and
    // only returned whole.
    cls.def(py::init([class_name](const py::kwargs& kwargs) {
        const auto& fields = options_fields<Options>();
        Options options;
        for (const auto& [key, value] : kwargs) {
            const std::string field_name = py::str(key);
            const OptionsField<Options>* field = nullptr;
            for (const auto& f : fields) {
                if (f.name == field_name) {
                    field = &f;
                    break;
                }
            }
            if (field == nullptr) {
                throw py::type_error(class_name + "() got an unexpected keyword argument '" + field_name + "'");
            }
            try {
                field->set(options, value);
            } catch (const py::cast_error&) {
                throw py::type_error(class_name + "() argument " + field_name + " cannot take a value of type " +
                                     std::string(py::str(py::type::of(value).attr("__name__"))));
            }
        }
        return options;
    }));
    cls.def(py::pickle([](const Options& self) { return options_state(self); },
                       [class_name](const py::object& state) { return options_from_state<Options>(state, class_name); }));
}

// ------------------------------------------------------------ calculators

// Builds a calculator from a checked state. Errors of the calculator's own
// checks and of its model reader become ValueErrors that say they come from
// a state; a state never ends in another exception type, apart from a
// MemoryError.
template <class Make>
auto build_from_state(const std::string& name, Make&& make) {
    try {
        return without_interpreter_lock(make);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& error) {
        throw py::value_error("invalid " + name + " state: " + error.what());
    }
}

bool closed_from_state(py::handle value, const std::string& name) {
    if (!PyBool_Check(value.ptr())) {
        refuse_field(name, "closed");
    }
    return value.ptr() == Py_True;
}

template <class Calculator>
std::unique_ptr<Calculator> closed_as(std::unique_ptr<Calculator> calc, bool closed) {
    if (closed) {
        calc->close();
    }
    return calc;
}

// What differs between the calculators: their options, whether they carry
// model bytes, how one is built from a state and how one is copied.
template <class Calculator>
struct CalculatorTraits;

// Calculators whose whole state is their options and the closed flag.
template <class Calculator, class Options, bool ShareOnCopy>
struct OptionsOnlyTraits {
    using OptionsType = Options;
    static constexpr bool has_model = false;
    static Options options(const Calculator& c) { return c.options(); }
    static std::unique_ptr<Calculator> make(const std::string& name, const Options& options, py::handle) {
        return build_from_state(name, [&] { return std::make_unique<Calculator>(options); });
    }
    static std::unique_ptr<Calculator> copy(const Calculator& c) {
        if constexpr (ShareOnCopy) {
            return std::make_unique<Calculator>(c);
        } else {
            return closed_as(std::make_unique<Calculator>(c.options()), c.closed());
        }
    }
};

template <>
struct CalculatorTraits<SoapCalculator> : OptionsOnlyTraits<SoapCalculator, SoapOptions, false> {};
template <>
struct CalculatorTraits<PolySoapCalculator> : OptionsOnlyTraits<PolySoapCalculator, PolySoapOptions, false> {};
template <>
struct CalculatorTraits<AcsfCalculator> : OptionsOnlyTraits<AcsfCalculator, AcsfOptions, false> {};
// Its radial basis is built again from the options when unpickled, and
// shared by a copy.
template <>
struct CalculatorTraits<VestraMlffCalculator> : OptionsOnlyTraits<VestraMlffCalculator, VestraMlffOptions, true> {};

// The model's bytes from any object that exposes them as one contiguous
// buffer: bytes in a state made by __getstate__ or unpickled in-band, or
// whatever buffer object a caller hands back for an out-of-band one.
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

// A model's bytes as a read-only buffer that keeps them alive: pickle
// protocol 5 writes it straight from the calculator's own copy (in-band), or
// hands it over without any copy (out-of-band, as Dask does).
struct ModelBytesView {
    std::shared_ptr<const std::string> bytes;
};

template <>
struct CalculatorTraits<MtpCalculator> {
    using OptionsType = MtpOptions;
    static constexpr bool has_model = true;
    static MtpOptions options(const MtpCalculator& c) { return c.options(); }
    static py::object model(const MtpCalculator& c) {
        if (!c.model()) {
            return py::none();
        }
        return py::bytes(c.model_bytes());
    }
    static std::unique_ptr<MtpCalculator> make(const std::string& name, const MtpOptions& options, py::handle model) {
        if (options.potential_path.empty()) {
            if (!model.is_none()) {
                throw py::value_error(name + " state has a model but no potential_path");
            }
            return build_from_state(name, [&] { return std::make_unique<MtpCalculator>(options); });
        }
        if (model.is_none()) {
            throw py::value_error(name + " state has a potential_path but no model");
        }
        std::string bytes = bytes_from_state(model, name);
        return build_from_state(name, [&] { return std::make_unique<MtpCalculator>(options, std::move(bytes)); });
    }
    static std::unique_ptr<MtpCalculator> copy(const MtpCalculator& c) { return std::make_unique<MtpCalculator>(c); }
};

template <>
struct CalculatorTraits<NepCalculator> {
    using OptionsType = NepOptions;
    static constexpr bool has_model = true;
    static NepOptions options(const NepCalculator& c) { return c.options(); }
    static py::object model(const NepCalculator& c) { return py::bytes(c.model_bytes()); }
    static std::unique_ptr<NepCalculator> make(const std::string& name, const NepOptions& options, py::handle model) {
        std::string bytes = bytes_from_state(model, name);
        return build_from_state(name, [&] { return std::make_unique<NepCalculator>(options, std::move(bytes)); });
    }
    static std::unique_ptr<NepCalculator> copy(const NepCalculator& c) { return std::make_unique<NepCalculator>(c); }
};

template <class Calculator>
py::tuple calculator_state(const Calculator& self) {
    using Traits = CalculatorTraits<Calculator>;
    py::tuple options = options_state(Traits::options(self));
    if constexpr (Traits::has_model) {
        return py::make_tuple(py::int_(kStateFormat), options, py::bool_(self.closed()), Traits::model(self));
    } else {
        return py::make_tuple(py::int_(kStateFormat), options, py::bool_(self.closed()));
    }
}

template <class Calculator>
std::unique_ptr<Calculator> calculator_from_state(py::handle state, const std::string& name,
                                                  const std::string& options_name) {
    using Traits = CalculatorTraits<Calculator>;
    const py::tuple tuple = checked_state(state, name, Traits::has_model ? 4 : 3);
    const auto options = options_from_state<typename Traits::OptionsType>(tuple[1], options_name);
    const bool closed = closed_from_state(tuple[2], name);
    py::handle model = Traits::has_model ? py::handle(tuple[3]) : py::handle(py::none());
    return closed_as(Traits::make(name, options, model), closed);
}

// __reduce_ex__ of a calculator that carries model bytes: the default
// reduction with __getstate__ below protocol 5; from 5 on the same, with the
// bytes as a pickle buffer instead of a copy of them.
template <class Calculator>
void bind_model_buffer_reduction(py::class_<Calculator>& cls) {
    cls.def("__reduce_ex__", [](const py::object& self, int protocol) -> py::object {
        const auto& calc = self.cast<const Calculator&>();
        const std::shared_ptr<const std::string>& bytes = calc.shared_model_bytes();
        if (protocol < 5 || !bytes) {
            return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
        }
        py::object view = py::cast(ModelBytesView{bytes});
        py::object buffer = py::module_::import("pickle").attr("PickleBuffer")(view);
        py::tuple state = py::make_tuple(py::int_(kStateFormat),
                                         options_state(CalculatorTraits<Calculator>::options(calc)),
                                         py::bool_(calc.closed()), buffer);
        py::object newobj = py::module_::import("copyreg").attr("__newobj__");
        return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), state);
    });
}

template <class Calculator>
void bind_calculator_pickling(py::module_& m, const char* name, const char* options_name) {
    using Traits = CalculatorTraits<Calculator>;
    auto cls = py::reinterpret_borrow<py::class_<Calculator>>(m.attr(name));
    const std::string class_name = name;
    const std::string options_class = options_name;
    bind_readonly_property(cls, "options", [](const Calculator& self) { return Traits::options(self); });
    cls.def(py::pickle([](const Calculator& self) { return calculator_state(self); },
                       [class_name, options_class](const py::object& state) {
                           return calculator_from_state<Calculator>(state, class_name, options_class);
                       }));
    // A copy shares what never changes (a model, a radial basis) instead of
    // building it again. An instance of a Python subclass is copied through
    // its state, so that the copy keeps the subclass.
    auto copy = [cls](const py::object& self) -> py::object {
        if (!py::type::of(self).is(cls)) {
            py::object type = py::type::of(self);
            py::object made = type.attr("__new__")(type);
            made.attr("__setstate__")(self.attr("__getstate__")());
            return made;
        }
        return py::cast(Traits::copy(self.cast<const Calculator&>()));
    };
    cls.def("__copy__", copy);
    cls.def("__deepcopy__", [copy](const py::object& self, const py::object&) { return copy(self); });
}

}  // namespace

void bind_pickling(py::module_& m) {
    bind_options_pickling<SoapOptions>(m, "SoapOptions");
    bind_options_pickling<VestraMlffOptions>(m, "VestraMlffOptions");
    bind_options_pickling<PolySoapOptions>(m, "PolySoapOptions");
    bind_options_pickling<AcsfOptions>(m, "AcsfOptions");
    bind_options_pickling<MtpOptions>(m, "MtpOptions");
    bind_options_pickling<NepOptions>(m, "NepOptions");

    bind_calculator_pickling<SoapCalculator>(m, "SoapCalculator", "SoapOptions");
    bind_calculator_pickling<PolySoapCalculator>(m, "PolySoapCalculator", "PolySoapOptions");
    bind_calculator_pickling<AcsfCalculator>(m, "AcsfCalculator", "AcsfOptions");
    bind_calculator_pickling<VestraMlffCalculator>(m, "VestraMlffCalculator", "VestraMlffOptions");
    bind_calculator_pickling<MtpCalculator>(m, "MtpCalculator", "MtpOptions");
    bind_calculator_pickling<NepCalculator>(m, "NepCalculator", "NepOptions");
    // The buffer behind a pickled model; never seen by a user (a pickle holds
    // its bytes, not this object).
    py::class_<ModelBytesView>(m, "_ModelBytes", py::buffer_protocol()).def_buffer([](ModelBytesView& v) {
        return py::buffer_info(const_cast<char*>(v.bytes->data()), 1, py::format_descriptor<uint8_t>::format(),
                               static_cast<py::ssize_t>(v.bytes->size()), true);
    });
    auto mtp = py::reinterpret_borrow<py::class_<MtpCalculator>>(m.attr("MtpCalculator"));
    bind_model_buffer_reduction(mtp);
    auto nep = py::reinterpret_borrow<py::class_<NepCalculator>>(m.attr("NepCalculator"));
    bind_model_buffer_reduction(nep);

    // A control is shared by the calls of one process and lives as long as
    // they do; a copy elsewhere would report nothing and cancel nothing.
    auto control = py::reinterpret_borrow<py::class_<ComputeControl, std::shared_ptr<ComputeControl>>>(
        m.attr("ComputeControl"));
    control.def("__reduce_ex__", [](const py::object&, const py::object&) -> py::object {
        throw py::type_error("cannot pickle or copy ComputeControl: it belongs to the compute calls of one process");
    });
}

}  // namespace zentravolix
