#include "module/bindings.hpp"

namespace zentravolix {

void bind_module(py::module_& m) {
    m.doc() = "Zentravolix periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m, PyExc_Exception);
    bind_compute_control(m);
    bind_coulomb_matrix(m);
    bind_matrix(m);
    // Module functions, then calculator classes, then options classes, each
    // at its fixed place.
    bind_acsf_calculator(m);
    bind_acsf_options(m);
}

}  // namespace zentravolix
