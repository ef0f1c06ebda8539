/*
 * Exposes compute_so_spectrum to Python. The NumPy arrays become a StructureBatch, and every
 * keyword is copied into SoSpectrumParameters. compute_into_array then runs with one row per atom
 * and so_spectrum_columns(p) columns. The check lambda vets p and also builds the prepared state
 * the row kernel reads, so the kernel depends on that lambda having run and succeeded first.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "global/so_spectrum.hpp"
#include "global/so_spectrum_rows.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

py::array_t<double> compute_so_spectrum(const Int32Array& numbers, const DoubleArray& positions,
                                        const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                                        int32_t kind, int32_t n_max, int32_t l_max, double cutoff, double alpha,
                                        bool weight_on, bool normalize_u, double weight_scale, int32_t twojmax,
                                        int32_t diagonal, const ControlPtr& control, double rfac0,
                                        const std::vector<double>& neighbor_weights, double rmin0, double rcutfac,
                                        const std::vector<double>& neighbor_radii) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    SoSpectrumParameters p;
    p.kind = kind;
    p.n_max = n_max;
    p.l_max = l_max;
    p.cutoff = cutoff;
    p.alpha = alpha;
    p.weight_on = weight_on;
    p.normalize_u = normalize_u;
    p.weight_scale = weight_scale;
    p.rfac0 = rfac0;
    p.rmin0 = rmin0;
    p.rcutfac = rcutfac;
    p.neighbor_weights = neighbor_weights;
    p.neighbor_radii = neighbor_radii;
    p.twojmax = twojmax;
    p.diagonal = diagonal;
    // Saved so the check lambda can compare the parameters against the atom count.
    const int64_t n_atoms = batch.n_atoms;
    EntrySpec entry;
    entry.content = ContentCheck::periodic;
    entry.cancel_test_before_reset = true;
    // Empty until the check lambda fills it; the kernel dereferences it without testing.
    std::optional<SoSpectrumPrepared> prepared;
    return compute_into_array(
        entry, batch, control, {n_atoms, so_spectrum_columns(p)},
        [&] {
            check_so_spectrum_parameters(p, n_atoms);
            // Prepared from the outer batch, not from the kernel's b argument.
            prepared = prepare_so_spectrum(batch, p);
        },
        [&](const StructureBatch& b, ComputeControl& c, double* data) {
            compute_so_spectrum_rows(b, c, p, *prepared, data);
        });
}

}  // namespace

void bind_so_spectrum(py::module_& m) {
    // In the argument list, control sits between diagonal and rfac0. A positional call must
    // therefore give control before the rfac0 group. neighbor_weights and neighbor_radii default
    // to empty vectors.
    m.def("compute_so_spectrum", &compute_so_spectrum, ZV_BATCH_ARGS, py::arg("kind") = 0, py::arg("n_max") = 3,
          py::arg("l_max") = 3, py::arg("cutoff") = 3.5, py::arg("alpha") = 2.0, py::arg("weight_on") = false,
          py::arg("normalize_u") = false, py::arg("weight_scale") = 1.0, py::arg("twojmax") = 3,
          py::arg("diagonal") = 3, py::arg("control") = py::none(), py::arg("rfac0") = 1.0,
          py::arg("neighbor_weights") = std::vector<double>{}, py::arg("rmin0") = 0.0, py::arg("rcutfac") = 1.0,
          py::arg("neighbor_radii") = std::vector<double>{});
}

}  // namespace zentravolix
