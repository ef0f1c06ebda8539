/*
 * Registers two Python entries for per-structure matrix descriptors. Each parses the permutation
 * string and packs a request. Each then calls compute_into_array with one row per structure, the
 * request's width, a parameter check and a row kernel. compute_matrix also carries a kind selector
 * and a full set of Ewald parameters. The two bind functions attach them with their keyword
 * defaults.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "global/matrix.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

// The Coulomb-only entry takes just n_atoms_max, permutation and exponent; its width comes from
// coulomb_matrix_width.
py::array_t<double> compute_coulomb_matrix(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets, int64_t n_atoms_max,
                                           const std::string& permutation, double exponent,
                                           const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // Aggregate order is n_atoms_max, permutation, exponent.
    const CoulombMatrixRequest request{n_atoms_max, parse_matrix_permutation(permutation), exponent};
    const int64_t width = coulomb_matrix_width(request);
    EntrySpec spec;
    spec.content = ContentCheck::periodic;
    // Every structure's row is written in full, its padding included.
    spec.kernel_fills_atom_rows = true;
    return compute_into_array(
        spec, batch, control, {batch.n_structures, width}, [&] { check_coulomb_matrix_parameters(request); },
        [&](const StructureBatch& b, ComputeControl& c, double* data) {
            compute_coulomb_matrix_rows(b, c, request, data);
        });
}

py::array_t<double> compute_matrix(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                                   const Int32Array& pbc, const Int64Array& offsets, int64_t n_atoms_max,
                                   const std::string& permutation, double exponent, int32_t kind, double accuracy,
                                   double w, double r_cut, double g_cut, double a, const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    MatrixRequest request;
    request.n_atoms_max = n_atoms_max;
    request.permutation = parse_matrix_permutation(permutation);
    request.exponent = exponent;
    request.kind = kind;
    // The Ewald fields are packed in the order accuracy, w, r_cut, g_cut, a for every kind.
    // request.ewald_kind() decides below whether the kernel owns the padding.
    request.ewald = EwaldParameters{accuracy, w, r_cut, g_cut, a};
    EntrySpec spec;
    spec.content = ContentCheck::periodic;
    // Set here but not in the Coulomb-only entry above.
    spec.cancel_test_before_reset = true;
    // The sine and Coulomb kinds write every structure's row in full, its
    // padding included; the Ewald kind's result is zeroed first.
    spec.kernel_fills_atom_rows = !request.ewald_kind();
    return compute_into_array(
        spec, batch, control, {batch.n_structures, matrix_width(request)},
        [&] { check_matrix_parameters(request); },
        [&](const StructureBatch& b, ComputeControl& c, double* data) { compute_matrix_rows(b, c, request, data); });
}

}  // namespace

void bind_coulomb_matrix(py::module_& m) {
    // n_atoms_max and permutation have no default, so every call must give them.
    m.def("compute_coulomb_matrix", &compute_coulomb_matrix, ZV_BATCH_ARGS, py::arg("n_atoms_max"),
          py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("control") = py::none());
}

void bind_matrix(py::module_& m) {
    // kind defaults to 0 and accuracy to 1e-05. w defaults to 1.0, and r_cut, g_cut and a default
    // to 0.0.
    m.def("compute_matrix", &compute_matrix, ZV_BATCH_ARGS, py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
          py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace zentravolix
