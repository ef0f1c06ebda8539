/*
 * Turns NumPy arrays into the batch the descriptors read, tests whether an array's values fit
 * int32, and raises a RuntimeWarning when a forked process has lost its threads.
 * structure_batch_from_arrays takes pointers and shapes from the arrays and lets
 * structure_batch_from_shapes check and count them. It then swaps every pointer for a private copy
 * held in the batch's storage.
 */
#include "module/frame.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace zentravolix {

// Only the first three dimensions are recorded, but ndim keeps the true rank, so a check of the
// rank still sees a deeper array.
ArrayShape shape_of(const py::array& array) {
    ArrayShape shape;
    shape.ndim = static_cast<int>(array.ndim());
    for (int d = 0; d < shape.ndim && d < 3; ++d) {
        shape.dims[d] = static_cast<int64_t>(array.shape(d));
    }
    return shape;
}

// Non-arrays return true and are left to the later cast. Bool, int of at most 4 bytes and uint of
// at most 2 bytes fit by type alone. Empty arrays and kinds other than int, uint and float also
// pass without their values being read.
bool fits_int32(py::handle src) {
    if (!py::isinstance<py::array>(src)) {
        return true;
    }
    const auto array = py::reinterpret_borrow<py::array>(src);
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    const bool narrow = kind == 'b' || (kind == 'i' && size <= 4) || (kind == 'u' && size <= 2);
    if (narrow || array.size() == 0 || (kind != 'i' && kind != 'u' && kind != 'f')) {
        return true;
    }
    // The extremes decide; a NaN makes both NaN, which no comparison passes.
    const py::object low = array.attr("min")();
    const py::object high = array.attr("max")();
    if (kind == 'f') {
        const double lo = low.cast<double>();
        const double hi = high.cast<double>();
        // The open bounds lie one past each int32 end, so fractions inside the range pass:
        // -2147483648.9 passes, while 2147483648.0 fails.
        return lo > -2147483649.0 && hi < 2147483648.0;
    }
    // Python integers compare without overflow, so extremes of a uint64 or int64 array beyond the
    // int32 range are caught exactly.
    const py::int_ lo = py::int_(low);
    const py::int_ hi = py::int_(high);
    return lo >= py::int_(std::numeric_limits<int32_t>::min()) && hi <= py::int_(std::numeric_limits<int32_t>::max());
}

void warn_if_threads_lost_to_fork(int32_t num_threads) {
    // Short-circuit order means take_fork_notice is called only when threads were lost and at
    // least two would be used, so a notice is taken only when a warning is due.
    if (!threads_lost_to_fork() || resolve_thread_count(num_threads) < 2 || !take_fork_notice()) {
        return;
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "this process was forked after _descriptor_cpp had started threads, which fork does not copy: "
                     "its calls run on one thread; child processes started by the multiprocessing start method "
                     "'forkserver' or 'spawn' keep their threads",
                     1) != 0) {
        // A nonzero result means the warning became an exception, for example under a warnings
        // filter set to error; it propagates as that Python exception.
        throw py::error_already_set();
    }
}

StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets) {
    BatchArrays arrays{numbers.data(), shape_of(numbers), positions.data(), shape_of(positions),
                       cells.data(),   shape_of(cells),   pbc.data(),       shape_of(pbc),
                       offsets.data(), shape_of(offsets)};
    StructureBatch batch = structure_batch_from_shapes(arrays);
    // The counts come from the shapes of arrays that exist, so they fit memory.
    struct Copies {
        std::vector<int32_t> numbers;
        std::vector<double> positions;
        std::vector<double> cells;
        std::vector<int32_t> pbc;
        std::vector<int64_t> offsets;
    };
    // The vectors live in one shared holder moved into batch.storage, so the private pointers stay
    // valid while the batch holds it.
    auto copies = std::make_shared<Copies>();
    batch.numbers = private_copy(batch.numbers, batch.n_atoms, copies->numbers);
    batch.positions = private_copy(batch.positions, 3 * batch.n_atoms, copies->positions);
    batch.cells = private_copy(batch.cells, 9 * batch.n_structures, copies->cells);
    batch.pbc = private_copy(batch.pbc, 3 * batch.n_structures, copies->pbc);
    batch.offsets = private_copy(batch.offsets, batch.n_structures + 1, copies->offsets);
    batch.storage = std::move(copies);
    return batch;
}

}  // namespace zentravolix
