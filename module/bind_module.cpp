#include "module/bindings.hpp"

namespace zentravolix {

void bind_module(py::module_& m) {
    m.doc() = "Zentravolix periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m, PyExc_Exception);
    bind_compute_control(m);
    // Module functions, then calculator classes, then options classes, each
    // at its fixed place.
    // 15: the first calculator class.
    bind_soap_calculator(m);
    // 21: the first options class.
    bind_soap_options(m);
}

}  // namespace zentravolix
