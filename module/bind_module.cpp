#include "module/bindings.hpp"

namespace zentravolix {

// The Python surface in its fixed order: the docstring, the exception, the
// control, the module functions, the calculator classes, then the options
// classes (in an order of their own). Each family adds its block at its place.
void bind_module(py::module_& m) {
    m.doc() = "Zentravolix periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m, PyExc_Exception);
    bind_compute_control(m);

    bind_neighbor_graph(m);
    bind_coulomb_matrix(m);
    bind_matrix(m);

    bind_soap_calculator(m);
    bind_acsf_calculator(m);

    bind_soap_options(m);
    bind_acsf_options(m);
}

}  // namespace zentravolix
