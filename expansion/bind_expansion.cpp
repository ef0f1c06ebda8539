// Python surface of the expansion functions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/species.hpp"
#include "expansion/expansion.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

// Copies a rows x columns block out of a row-major source whose rows lie source_stride apart,
// starting source_offset values into each row, into a new NumPy array. A fully contiguous source
// takes one memcpy; otherwise each row is copied on its own. For example, with stride width + 9,
// offset 9 picks the expansion part of each by-pair row and offset 0 with 9 columns picks the pair
// values.
py::array_t<double> double_matrix(int64_t rows, int64_t columns, const double* source, int64_t source_stride,
                                  int64_t source_offset) {
    // The size is checked before the array is made.
    require_result_bytes({rows, columns}, static_cast<int64_t>(sizeof(double)));
    py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
    double* data = out.mutable_data();
    // With zero columns nothing is copied, so the source pointer is never read.
    if (columns > 0 && source_stride == columns && source_offset == 0) {
        std::memcpy(data, source, static_cast<std::size_t>(rows * columns) * sizeof(double));
    } else if (columns > 0) {
        for (int64_t r = 0; r < rows; ++r) {
            std::memcpy(data + r * columns, source + r * source_stride + source_offset,
                        static_cast<std::size_t>(columns) * sizeof(double));
        }
    }
    return out;
}

// Copies offsets into a new one-dimensional int64 array; an empty vector skips the memcpy, and its
// data pointer is not used.
py::array_t<int64_t> int64_vector(const std::vector<int64_t>& values) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) {
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(int64_t));
    }
    return out;
}

void check_neighbor_cutoff(double cutoff) {
    // The negated comparison also rejects NaN, which fails every ordered comparison.
    if (!is_finite_value(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
}

// Returns a pair table of nine columns per kept pair (centre, neighbour, three shift components,
// three vector components, distance) and the cumulative row count at each structure boundary.
py::tuple compute_neighbor_list(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cells,
                                const Int32Array& pbc, const Int64Array& offsets, double cutoff,
                                bool full_neighbor_list, bool self_pairs, const ControlPtr& control_arg) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    ControlPtr control = control_or_default(control_arg);
    const EntrySpec spec{};
    // Made with the interpreter lock taken back for the moment, once the
    // number of kept pairs is known; filled without it.
    py::array_t<double> pairs;
    // run_released gets the checks and the work as two callables; the work's return value becomes
    // the structure offsets.
    std::vector<int64_t> structure_offsets = run_released(
        spec, batch, *control,
        [&] {
            check_expansion_batch(batch);
            check_neighbor_cutoff(cutoff);
        },
        [&] {
            // neighbor_pair_table calls this allocator exactly once, after counting, with the
            // total number of kept pairs, which may be 0. It then writes nine doubles per row
            // through the returned pointer, so that pointer must address rows x 9 values.
            return neighbor_pair_table(batch, *control, cutoff, full_neighbor_list, self_pairs, [&](int64_t rows) {
                return with_interpreter_lock([&] {
                    require_result_bytes({rows, 9}, static_cast<int64_t>(sizeof(double)));
                    pairs = py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(9)});
                    return pairs.mutable_data();
                });
            });
        });
    // pairs is assigned inside the allocator, which the work has called before it returns.
    return py::make_tuple(pairs, int64_vector(structure_offsets));
}

py::array_t<double> compute_sorted_distances(const Int32Array& numbers, const DoubleArray& positions,
                                             const DoubleArray& cells, const Int32Array& pbc,
                                             const Int64Array& offsets, const std::vector<int32_t>& species,
                                             double cutoff, int32_t max_neighbors, bool separate_neighbor_types,
                                             int32_t num_threads, const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // The width is max_neighbors per species block when separate, else max_neighbors; 3 species
    // and max_neighbors 4 give 12 columns.
    const int64_t width =
        sorted_distances_width(max_neighbors, separate_neighbor_types, static_cast<int64_t>(species.size()));
    ExpansionParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.num_threads = num_threads;
    const EntrySpec spec{.num_threads = num_threads};
    // compute_into_array is given the result shape (one row per atom), the checks, and a filler
    // that receives the batch, the control and the start of the rows.
    return compute_into_array(
        spec, batch, control, {batch.n_atoms, width},
        [&] {
            check_expansion_batch(batch);
            check_expansion_parameters(parameters);
            check_batch_species(batch, parameters.species);
            // Every row holds at least one distance slot per block.
            if (max_neighbors < 1) {
                throw std::invalid_argument("max_neighbors must be positive");
            }
        },
        [&](const StructureBatch& b, ComputeControl& c, double* rows) {
            sorted_distances_rows(b, c, parameters, max_neighbors, width, separate_neighbor_types, rows);
        });
}

py::array_t<double> compute_atomic_composition(const Int32Array& numbers, const DoubleArray& positions,
                                               const DoubleArray& cells, const Int32Array& pbc,
                                               const Int64Array& offsets, const std::vector<int32_t>& species,
                                               bool per_system, const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // One row per structure when per_system, else one per atom; there is one column per species,
    // holding counts.
    const int64_t rows = per_system ? batch.n_structures : batch.n_atoms;
    const EntrySpec spec{};
    return compute_into_array(
        spec, batch, control, {rows, static_cast<int64_t>(species.size())},
        [&] {
            check_expansion_batch(batch);
            check_batch_species(batch, species);
        },
        [&](const StructureBatch& b, ComputeControl& c, double* out) {
            // Each structure writes only its own rows, so the parallel workers inside never add
            // into the same row.
            atomic_composition_rows(b, c, species, per_system, out);
        });
}

py::array_t<double> compute_spherical_expansion(const Int32Array& numbers, const DoubleArray& positions,
                                                const DoubleArray& cells, const Int32Array& pbc,
                                                const Int64Array& offsets, const std::vector<int32_t>& species,
                                                double cutoff, double density_width, int32_t max_radial,
                                                int32_t max_angular, int32_t kind, double k_cutoff,
                                                int32_t exponent, double radial_radius, int32_t num_threads,
                                                const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    ExpansionParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.density_width = density_width;
    parameters.n_max_radial = max_radial;
    parameters.n_max_angular = max_angular;
    parameters.k_cutoff = k_cutoff;
    parameters.exponent = exponent;
    // A radius of 0 or less falls back to the cutoff, so the binding's default of 0.0 means the
    // cutoff is used.
    parameters.radius = radial_radius > 0.0 ? radial_radius : cutoff;
    parameters.num_threads = num_threads;
    // Checked here, before the width is derived from max_radial and max_angular, as well as inside
    // the checks below.
    check_expansion_parameters(parameters);
    // The rows later split the width into one block per species, so an empty list has no block to
    // write.
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    // With 2 species, max_radial 6 and max_angular 4 (n = 7, l = 5), kind 0 gives 2*2*5*5*7 = 700
    // columns, kind 2 gives 2*2*7 = 28, and kind 3 gives 2*3*5*7*7 = 1470.
    const int64_t width =
        spherical_expansion_width(kind, static_cast<int64_t>(species.size()), max_radial, max_angular);
    const EntrySpec spec{.num_threads = num_threads};
    return compute_into_array(
        spec, batch, control, {batch.n_atoms, width},
        [&] {
            check_expansion_parameters(parameters);
            check_expansion_batch(batch);
            check_batch_species(batch, parameters.species);
        },
        [&](const StructureBatch& b, ComputeControl& c, double* rows) {
            spherical_expansion_rows(b, c, parameters, kind, width, rows);
        });
}

// Returns the per-pair expansion values, the cumulative pair count at each structure boundary, and
// the nine pair values of each row.
py::tuple compute_spherical_expansion_by_pair(const Int32Array& numbers, const DoubleArray& positions,
                                              const DoubleArray& cells, const Int32Array& pbc,
                                              const Int64Array& offsets, const std::vector<int32_t>& species,
                                              double cutoff, double density_width, int32_t max_radial,
                                              int32_t max_angular, int32_t num_threads,
                                              const ControlPtr& control_arg) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    ExpansionParameters parameters;
    parameters.species = species;
    parameters.cutoff = cutoff;
    parameters.density_width = density_width;
    parameters.n_max_radial = max_radial;
    parameters.n_max_angular = max_angular;
    parameters.num_threads = num_threads;
    ControlPtr control = control_or_default(control_arg);
    const EntrySpec spec{.num_threads = num_threads};
    PairExpansion result = run_released(
        spec, batch, *control,
        [&] {
            check_expansion_batch(batch);
            check_expansion_parameters(parameters);
            check_batch_species(batch, parameters.species);
        },
        [&] { return spherical_expansion_by_pair(batch, *control, parameters); });
    // Each row of result.values holds nine pair values and then result.width expansion values, so
    // rows lie width + 9 apart.
    const int64_t stride = result.width + 9;
    // The two views of the same rows are copied into separate arrays, expansion first, then pairs.
    py::array_t<double> values = double_matrix(result.rows, result.width, result.values.data(), stride, 9);
    py::array_t<double> pairs = double_matrix(result.rows, 9, result.values.data(), stride, 0);
    // The tuple order (values, offsets, pairs) differs from compute_neighbor_list's (pairs,
    // offsets).
    return py::make_tuple(values, int64_vector(result.offsets), pairs);
}

}  // namespace

void bind_atomic_composition(py::module_& m) {
    // By default one composition row is made per structure.
    m.def("compute_atomic_composition", &compute_atomic_composition, ZV_BATCH_ARGS, py::arg("species"),
          py::arg("per_system") = true, py::arg("control") = py::none());
}

void bind_sorted_distances(py::module_& m) {
    m.def("compute_sorted_distances", &compute_sorted_distances, ZV_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff"), py::arg("max_neighbors"), py::arg("separate_neighbor_types") = true,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
}

void bind_expansion_neighbor_list(py::module_& m) {
    // By default both directions of each pair are kept, and an atom's pair with itself in the same
    // cell is dropped.
    m.def("compute_neighbor_list", &compute_neighbor_list, ZV_BATCH_ARGS, py::arg("cutoff"),
          py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false, py::arg("control") = py::none());
}

void bind_spherical_expansion(py::module_& m) {
    // kind selects the row layout used by spherical_expansion_width.
    m.def("compute_spherical_expansion", &compute_spherical_expansion, ZV_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1,
          py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

void bind_spherical_expansion_by_pair(py::module_& m) {
    // No kind or radius argument: the by-pair expansion always uses every degree up to
    // max_angular.
    m.def("compute_spherical_expansion_by_pair", &compute_spherical_expansion_by_pair, ZV_BATCH_ARGS,
          py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace zentravolix
