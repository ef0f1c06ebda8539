#include <pybind11/pybind11.h>

#include "core/control.hpp"
#include "module/bindings.hpp"
#include "module/checked_caster.hpp"

namespace zentravolix {

void register_cancelled_error(py::module_& m, py::handle base) {
    // Creates the class, stores it as the module attribute and registers the
    // translation, which is consulted before the standard ones: CancelledError
    // never reaches Python as RuntimeError.
    py::register_exception<CancelledError>(m, "CancelledError", base);
}

void bind_compute_control(py::module_& m) {
    require_checked_caster<ComputeControl>();
    require_checked_caster<ControlPtr>();
    py::class_<ComputeControl, std::shared_ptr<ComputeControl>> cls(m, "ComputeControl");
    cls.def(py::init<>());
    cls.def("cancel", &ComputeControl::cancel);
    cls.def("cancelled", &ComputeControl::cancelled);
    cls.def("completed", &ComputeControl::completed);
    cls.def("total", &ComputeControl::total);
    cls.def("reset", &ComputeControl::reset);
}

}  // namespace zentravolix
