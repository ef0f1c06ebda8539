#include "module/bindings.hpp"

namespace zentravolix {

// The Python surface in its fixed order: the docstring, the exception, the
// control, the module functions, the calculator classes, the options classes
// (in an order of their own), then the pickling of both, which names classes
// of its family only once all are registered. Each family adds its blocks at
// their places.
void bind_module(py::module_& m) {
    m.doc() = "Zentravolix periodic SOAP and ACSF CPU descriptors";
    register_cancelled_error(m, PyExc_Exception);
    bind_compute_control(m);

    bind_neighbor_graph(m);
    bind_coulomb_matrix(m);
    bind_matrix(m);
    bind_mbtr(m);
    bind_ead(m);
    bind_so_spectrum(m);
    bind_atomic_composition(m);
    bind_sorted_distances(m);
    bind_expansion_neighbor_list(m);
    bind_spherical_expansion(m);
    bind_spherical_expansion_by_pair(m);

    bind_soap_calculator(m);
    bind_polysoap_calculator(m);
    bind_acsf_calculator(m);
    bind_vestra_calculator(m);
    bind_mtp_calculator(m);
    bind_nep_calculator(m);

    bind_soap_options(m);
    bind_vestra_options(m);
    bind_polysoap_options(m);
    bind_acsf_options(m);
    bind_mtp_options(m);
    bind_nep_options(m);

    bind_soap_pickling(m);
    bind_polysoap_pickling(m);
    bind_acsf_pickling(m);
    bind_vestra_pickling(m);
    bind_mtp_pickling(m);
    bind_nep_pickling(m);
    bind_model_bytes(m);
    bind_control_pickling(m);
}

}  // namespace zentravolix
