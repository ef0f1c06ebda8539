// Registration blocks, one per class or function, called by bind_module in
// the module's fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace zentravolix {

namespace py = pybind11;

void bind_module(py::module_& m);

void register_cancelled_error(py::module_& m, py::handle base);
void bind_compute_control(py::module_& m);

// Module functions.
void bind_neighbor_graph(py::module_& m);
void bind_coulomb_matrix(py::module_& m);
void bind_matrix(py::module_& m);
void bind_mbtr(py::module_& m);
void bind_ead(py::module_& m);
void bind_so_spectrum(py::module_& m);
void bind_atomic_composition(py::module_& m);
void bind_sorted_distances(py::module_& m);
void bind_expansion_neighbor_list(py::module_& m);
void bind_spherical_expansion(py::module_& m);
void bind_spherical_expansion_by_pair(py::module_& m);

// Calculator classes.
void bind_soap_calculator(py::module_& m);
void bind_polysoap_calculator(py::module_& m);
void bind_acsf_calculator(py::module_& m);
void bind_vestra_calculator(py::module_& m);
void bind_mtp_calculator(py::module_& m);
void bind_nep_calculator(py::module_& m);

// Options classes.
void bind_soap_options(py::module_& m);
void bind_vestra_options(py::module_& m);
void bind_polysoap_options(py::module_& m);
void bind_acsf_options(py::module_& m);
void bind_mtp_options(py::module_& m);
void bind_nep_options(py::module_& m);

// Pickling, copying, keyword construction and `options` read-back, added to
// each family's options and calculator classes after every class is
// registered (module/pickling.hpp); then the buffer behind a pickled model
// and ComputeControl's refusal.
void bind_soap_pickling(py::module_& m);
void bind_polysoap_pickling(py::module_& m);
void bind_acsf_pickling(py::module_& m);
void bind_vestra_pickling(py::module_& m);
void bind_mtp_pickling(py::module_& m);
void bind_nep_pickling(py::module_& m);
void bind_model_bytes(py::module_& m);
void bind_control_pickling(py::module_& m);

}  // namespace zentravolix
