#include "module/bindings.hpp"

namespace zentravolix {

void bind_module(py::module_& m) {
    m.doc() = "Zentravolix periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m, PyExc_Exception);
    bind_compute_control(m);
    bind_neighbor_graph(m);
    // Module functions, then calculator classes, then options classes, each
    // at its fixed place.
}

}  // namespace zentravolix
