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

// Calculator classes.
void bind_soap_calculator(py::module_& m);
void bind_acsf_calculator(py::module_& m);

// Options classes.
void bind_soap_options(py::module_& m);
void bind_acsf_options(py::module_& m);

}  // namespace zentravolix
