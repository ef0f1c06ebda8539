/*
 * Exposes compute_mbtr to Python. Every keyword is copied into one MbtrParameters value. That
 * value chooses the row count, supplies the species list to the entry's checks, and is shared by
 * the width, the parameter check and the row kernel given to compute_into_array.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "global/mbtr.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

py::array_t<double> compute_mbtr(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                                 const Int32Array& pbc, const Int64Array& offsets, const std::vector<int32_t>& species,
                                 int32_t geometry, int32_t weighting, int32_t normalization, double grid_min,
                                 double grid_max, double grid_sigma, int32_t grid_n, bool normalize_gaussians,
                                 double scale, double threshold, double r_cut, double sharpness, bool local,
                                 const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    MbtrParameters p;
    p.species = species;
    p.geometry = geometry;
    p.weighting = weighting;
    p.normalization = normalization;
    p.grid_min = grid_min;
    p.grid_max = grid_max;
    p.grid_sigma = grid_sigma;
    p.grid_n = grid_n;
    p.normalize_gaussians = normalize_gaussians;
    p.scale = scale;
    p.threshold = threshold;
    p.r_cut = r_cut;
    p.sharpness = sharpness;
    p.local = local;
    // With local, the result has one row per atom, otherwise one per structure. For example, 2
    // structures holding 5 atoms give 5 rows or 2.
    const int64_t rows = local ? batch.n_atoms : batch.n_structures;
    EntrySpec spec;
    spec.content = ContentCheck::periodic;
    // A pointer into p, which stays valid only because p outlives the compute_into_array call
    // below.
    spec.species = &p.species;
    spec.cancel_test_before_reset = true;
    // The width comes from mbtr_width(p), so it follows the species, geometry and grid settings
    // just copied in.
    return compute_into_array(
        spec, batch, control, {rows, mbtr_width(p)}, [&] { check_mbtr_parameters(p); },
        [&](const StructureBatch& b, ComputeControl& c, double* data) { compute_mbtr_rows(b, c, p, data); });
}

}  // namespace

void bind_mbtr(py::module_& m) {
    // species has no default. The grid defaults to 50 points from 0.0 to 6.0 with sigma 0.1, and
    // r_cut to 6.0.
    m.def("compute_mbtr", &compute_mbtr, ZV_BATCH_ARGS, py::arg("species"), py::arg("geometry") = 1,
          py::arg("weighting") = 1, py::arg("normalization") = 0, py::arg("grid_min") = 0.0,
          py::arg("grid_max") = 6.0, py::arg("grid_sigma") = 0.1, py::arg("grid_n") = 50,
          py::arg("normalize_gaussians") = true, py::arg("scale") = 0.5, py::arg("threshold") = 0.001,
          py::arg("r_cut") = 6.0, py::arg("sharpness") = 2.0, py::arg("local") = false,
          py::arg("control") = py::none());
}

}  // namespace zentravolix
