// Pickling, copying and keyword construction of the options records and the
// calculators, and the `options` read-back of every calculator: the parts
// every family shares. A family's binding file says what its calculator's
// state holds (a State, below) and registers its classes through
// bind_options_pickling and bind_calculator_pickling; bind_module calls
// these registrations once every class is registered, so the family
// bindings stay as they are.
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
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "module/classes.hpp"
#include "module/interpreter_lock.hpp"

namespace zentravolix {

namespace py = pybind11;

// The one state format written; a later format raises its number, and an
// older reader refuses the newer state by it.
inline constexpr long long kStateFormat = 1;

// `state` as a tuple of `items` items whose first is kStateFormat.
py::tuple checked_state(py::handle state, const std::string& name, std::size_t items);

[[noreturn]] void refuse_field(const std::string& name, const std::string& field);

// The closed flag of a calculator state: exactly a bool.
bool closed_from_state(py::handle value, const std::string& name);

// The model's bytes from any object that exposes them as one contiguous
// buffer: bytes in a state made by __getstate__ or unpickled in-band, or
// whatever buffer object a caller hands back for an out-of-band one.
std::string bytes_from_state(py::handle value, const std::string& name);

// A model's bytes as a pickle.PickleBuffer over a read-only buffer that
// keeps them alive: pickle protocol 5 writes it straight from the
// calculator's own copy (in-band), or hands it over without any copy
// (out-of-band, as Dask does).
py::object model_pickle_buffer(std::shared_ptr<const std::string> bytes);

// __reduce_ex__ of every class with a state but no model bytes. Protocols 0
// and 1 would reduce through copyreg's old road, which makes the copy from
// the first base that is not a Python class: the binding library's own base,
// whose allocation fails by throwing through C, which ends the process.
// Every protocol takes protocol 2's road instead (copyreg.__newobj__ and the
// state), which the older protocols store as well.
py::object reduce_with_state(const py::object& self, int protocol);

// The instance a __setstate__ is called on, built or not.
template <class Class>
struct StateTarget {
    py::detail::value_and_holder v_h;
};

}  // namespace zentravolix

namespace pybind11::detail {

// The self of bind_state's __setstate__: any instance of the class, named
// as the class in the signature.
template <class Class>
class type_caster<zentravolix::StateTarget<Class>> {
public:
    bool load(handle src, bool) {
        const type_info* type = get_type_info(typeid(Class));
        if (type == nullptr || !src || !PyObject_TypeCheck(src.ptr(), type->type)) {
            return false;
        }
        value.v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type, false);
        return value.v_h.inst != nullptr;
    }
    template <typename>
    using cast_op_type = zentravolix::StateTarget<Class>&;
    explicit operator zentravolix::StateTarget<Class>&() { return value; }
    static constexpr auto name = const_name<Class>();

private:
    zentravolix::StateTarget<Class> value;
};

}  // namespace pybind11::detail

namespace zentravolix {

[[noreturn]] void throw_already_initialised(const std::string& name);

// The binding library runs every method named __setstate__ as a
// constructor, and a constructor called on an object that is already built
// returns None without running. As a plain method it runs for every object
// and refuses a built one itself. (It is declared a constructor of the
// library's current kind, which the library asks of anything named
// __setstate__, and turned into a plain method once defined.)
void as_plain_method(py::handle cls, const char* name);

// __getstate__ and __setstate__ of `cls`: get(self) gives the state,
// make(state) the value (or holder) that a state builds. __setstate__
// builds an object made by __new__, also one a refused state left unbuilt,
// and raises a TypeError for one that is already built.
template <class Class, class Get, class Make>
void bind_state(py::class_<Class>& cls, const std::string& class_name, Get get, Make make) {
    cls.def("__getstate__", std::move(get), py::pos_only());
    cls.def("__setstate__", [class_name, make](StateTarget<Class> target, const py::object& state) {
        py::detail::value_and_holder& v_h = target.v_h;
        if (v_h.instance_registered()) {
            throw_already_initialised(class_name);
        }
        auto made = make(state);
        // A calculator is built without the interpreter lock, so another
        // thread may have built this object meanwhile.
        if (v_h.instance_registered()) {
            throw_already_initialised(class_name);
        }
        // As the binding library's constructors do: storage an earlier
        // caster left behind is freed, the value stored, the instance
        // registered.
        v_h.type->dealloc(v_h);
        py::detail::initimpl::setstate<py::class_<Class>>(v_h, std::move(made), Py_TYPE(v_h.inst) != v_h.type->type);
        if (!v_h.holder_constructed()) {
            v_h.type->init_instance(v_h.inst, nullptr);
        }
    }, py::detail::is_new_style_constructor());
    as_plain_method(cls, "__setstate__");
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

// Keyword construction and the state of the options class `name`, whose
// fields are registered.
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
    bind_state(
        cls, class_name, [](const Options& self) { return options_state(self); },
        [class_name](const py::object& state) { return options_from_state<Options>(state, class_name); });
    cls.def("__reduce_ex__", &reduce_with_state);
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

// What a calculator's state holds, given by its family as a State with
//   Calculator, Options            the two classes;
//   has_model                      whether the state carries model bytes;
//   options(calc)                  the options it was built from;
//   model(calc)                    (with a model) the state's fourth item;
//   make(name, options, model)     the calculator of a checked state
//                                  (`model` is None without one), built
//                                  through build_from_state.
// A copy is the calculator's own copy constructor: it shares what never
// changes (a model, a radial basis) instead of building it again.
//
// The State of a calculator whose whole state is its options and the closed
// flag, built again from the options when unpickled.
template <class Calc, class Opts>
struct OptionsOnlyState {
    using Calculator = Calc;
    using Options = Opts;
    static constexpr bool has_model = false;
    static Options options(const Calculator& c) { return c.options(); }
    static std::unique_ptr<Calculator> make(const std::string& name, const Options& options, py::handle) {
        return build_from_state(name, [&] { return std::make_unique<Calculator>(options); });
    }
};

template <class State>
py::tuple calculator_state(const typename State::Calculator& self) {
    py::tuple options = options_state(State::options(self));
    if constexpr (State::has_model) {
        return py::make_tuple(py::int_(kStateFormat), options, py::bool_(self.closed()), State::model(self));
    } else {
        return py::make_tuple(py::int_(kStateFormat), options, py::bool_(self.closed()));
    }
}

template <class State>
std::unique_ptr<typename State::Calculator> calculator_from_state(py::handle state, const std::string& name,
                                                                  const std::string& options_name) {
    const py::tuple tuple = checked_state(state, name, State::has_model ? 4 : 3);
    const auto options = options_from_state<typename State::Options>(tuple[1], options_name);
    const bool closed = closed_from_state(tuple[2], name);
    py::handle model = State::has_model ? py::handle(tuple[3]) : py::handle(py::none());
    auto calc = State::make(name, options, model);
    if (closed) {
        calc->close();
    }
    return calc;
}

// __reduce_ex__ of a calculator that carries model bytes
// (calc.shared_model_bytes()): the default reduction with __getstate__ below
// protocol 5; from 5 on the same, with the bytes as a pickle buffer instead
// of a copy of them.
template <class State>
void bind_model_buffer_reduction(py::class_<typename State::Calculator>& cls) {
    using Calculator = typename State::Calculator;
    cls.def("__reduce_ex__", [](const py::object& self, int protocol) -> py::object {
        const auto& calc = self.cast<const Calculator&>();
        const std::shared_ptr<const std::string>& bytes = calc.shared_model_bytes();
        if (protocol < 5 || !bytes) {
            return reduce_with_state(self, protocol);
        }
        py::tuple state = py::make_tuple(py::int_(kStateFormat), options_state(State::options(calc)),
                                         py::bool_(calc.closed()), model_pickle_buffer(bytes));
        py::object newobj = py::module_::import("copyreg").attr("__newobj__");
        return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), state);
    });
}

// The `options` read-back, the state, copying and (with a model) the
// protocol-5 reduction of the calculator class `name`.
template <class State>
void bind_calculator_pickling(py::module_& m, const char* name, const char* options_name) {
    using Calculator = typename State::Calculator;
    auto cls = py::reinterpret_borrow<py::class_<Calculator>>(m.attr(name));
    const std::string class_name = name;
    const std::string options_class = options_name;
    bind_readonly_property(cls, "options", [](const Calculator& self) { return State::options(self); });
    bind_state(
        cls, class_name, [](const Calculator& self) { return calculator_state<State>(self); },
        [class_name, options_class](const py::object& state) {
            return calculator_from_state<State>(state, class_name, options_class);
        });
    // An instance of a Python subclass is copied through its state, so that
    // the copy keeps the subclass.
    auto copy = [cls](const py::object& self) -> py::object {
        if (!py::type::of(self).is(cls)) {
            py::object type = py::type::of(self);
            py::object made = type.attr("__new__")(type);
            made.attr("__setstate__")(self.attr("__getstate__")());
            return made;
        }
        return py::cast(std::make_unique<Calculator>(self.cast<const Calculator&>()));
    };
    cls.def("__copy__", copy);
    cls.def("__deepcopy__", [copy](const py::object& self, const py::object&) { return copy(self); });
    if constexpr (State::has_model) {
        bind_model_buffer_reduction<State>(cls);
    } else {
        cls.def("__reduce_ex__", &reduce_with_state);
    }
}

}  // namespace zentravolix
