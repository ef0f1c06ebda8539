/*
 * Exposes compute_ead to Python. It turns the NumPy batch arrays into a StructureBatch and packs
 * the four EAD settings. It then calls compute_into_array with one row per atom, ead_width
 * columns, a parameter check and a kernel that writes the rows.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "global/ead.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

py::array_t<double> compute_ead(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                                const Int32Array& pbc, const Int64Array& offsets, int32_t max_degree, double cutoff,
                                const std::vector<double>& eta, const std::vector<double>& rs,
                                const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // Aggregate order is max_degree, cutoff, eta, rs. The same p sizes the columns through
    // ead_width, is vetted by check_ead_parameters and drives compute_ead_rows.
    const EadParameters p{max_degree, cutoff, eta, rs};
    EntrySpec spec;
    spec.content = ContentCheck::periodic;
    spec.cancel_test_before_reset = true;
    return compute_into_array(
        spec, batch, control, {batch.n_atoms, ead_width(p)}, [&] { check_ead_parameters(p); },
        [&](const StructureBatch& b, ComputeControl& c, double* data) { compute_ead_rows(b, c, p, data); });
}

}  // namespace

// eta and rs have no default although they follow arguments that have one:
// a call gives them by position or by keyword.
void bind_ead(py::module_& m) {
    // max_degree defaults to 3 and cutoff to 6.0; control defaults to None.
    m.def("compute_ead", &compute_ead, ZV_BATCH_ARGS, py::arg("max_degree") = 3, py::arg("cutoff") = 6.0,
          py::arg("eta"), py::arg("rs"), py::arg("control") = py::none());
}

}  // namespace zentravolix
