// build_neighbor_graph: the neighbour list of one periodic structure as five
// NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/neighbors.hpp"
#include "module/bindings.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace {

py::tuple build_neighbor_graph(const Int32Array& numbers, const DoubleArray& positions, const DoubleArray& cell,
                               const Int32Array& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    }
    if (positions.ndim() != 2 || positions.shape(1) != 3) {
        throw std::invalid_argument("invalid single-structure neighbor positions");
    }
    // Only the atom count is taken from `numbers`; a zero-dimensional array
    // has none (IndexError "invalid axis").
    const int64_t n = static_cast<int64_t>(numbers.shape(0));
    if (static_cast<int64_t>(positions.shape(0)) != n) {
        throw std::invalid_argument("invalid single-structure neighbor positions");
    }

    // The search reads private copies of what it indexes with, taken with
    // the interpreter lock held: another thread may rewrite the arrays while
    // the search runs without it. The values of `numbers` and `pbc` are
    // never read.
    const std::array<int64_t, 2> offsets{0, n};
    std::vector<double> positions_copy;
    std::vector<double> cell_copy;
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = private_copy(positions.data(), 3 * n, positions_copy);
    batch.cells = private_copy(cell.data(), 9, cell_copy);
    batch.pbc = pbc.data();
    batch.offsets = offsets.data();
    batch.n_structures = 1;
    batch.n_atoms = n;

    // The arrays are made with the interpreter lock held, once the counting
    // pass knows their size; the filling pass writes into them without it.
    py::array_t<int64_t> out_offsets;
    py::array_t<int32_t> out_neighbors;
    py::array_t<int32_t> out_shifts;
    py::array_t<double> out_vectors;
    py::array_t<double> out_squared;
    warn_if_threads_lost_to_fork(0);
    without_interpreter_lock([&] {
        // A centre's search costs about a microsecond: a member is worth
        // its wake-up from a few hundred centres on.
        run_with_call_team(0, n / 256, [&] {
        build_neighbor_arrays(batch, 0, cutoff, [&](int64_t total) {
            return with_interpreter_lock([&] {
                const auto m = static_cast<py::ssize_t>(total);
                out_offsets = py::array_t<int64_t>(static_cast<py::ssize_t>(n + 1));
                out_neighbors = py::array_t<int32_t>(m);
                out_shifts = py::array_t<int32_t>({m, static_cast<py::ssize_t>(3)});
                out_vectors = py::array_t<double>({m, static_cast<py::ssize_t>(3)});
                out_squared = py::array_t<double>(m);
                return NeighborArrays{out_offsets.mutable_data(), out_neighbors.mutable_data(),
                                      out_shifts.mutable_data(), out_vectors.mutable_data(),
                                      out_squared.mutable_data()};
            });
        });
        });
    });
    return py::make_tuple(out_offsets, out_neighbors, out_shifts, out_vectors, out_squared);
}

}  // namespace

void bind_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace zentravolix
