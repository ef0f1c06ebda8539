/*
 * Hands a GradientResult's vectors to Python as NumPy arrays without copying them: adopt moves
 * each vector to the heap and ties its lifetime to the array through a capsule that deletes it.
 * gradient_result_to_python then chooses the summed or the sparse tuple layout, with F (the result
 * width) as the last axis of every float array.
 */
#include "module/gradient_result.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace zentravolix {

namespace {

// A NumPy array over the vector's storage, which the array then owns.
template <class Vector>
py::array_t<typename Vector::value_type> adopt(Vector&& values, const std::vector<py::ssize_t>& shape) {
    using T = typename Vector::value_type;
    // An empty vector is not adopted; a newly allocated array of `shape` is returned in its place.
    if (values.empty()) {
        return py::array_t<T>(shape);
    }
    auto owned = std::make_unique<Vector>(std::move(values));
    T* data = owned->data();
    // The unique_ptr is released only after the capsule exists, so a capsule that fails to build
    // still frees the vector, and a built one is its only owner.
    py::capsule base(owned.get(), [](void* p) { delete static_cast<Vector*>(p); });
    owned.release();
    return py::array_t<T>(shape, data, base);
}

}  // namespace

py::tuple gradient_result_to_python(GradientResult&& result) {
    const auto F = static_cast<py::ssize_t>(result.width);
    const auto R = static_cast<py::ssize_t>(result.n_rows);
    py::array_t<double> rows = adopt(std::move(result.rows), {R, F});
    // Summed gradients are per atom and strain per structure. Sparse gradients are per pair, with
    // the (P, 2) pair index array, and strain is per row.
    if (result.summed) {
        py::array_t<double> gradients =
            adopt(std::move(result.gradients), {static_cast<py::ssize_t>(result.n_atoms), 3, F});
        py::array_t<double> strain =
            adopt(std::move(result.strain), {static_cast<py::ssize_t>(result.n_structures), 3, 3, F});
        return py::make_tuple(rows, gradients, strain);
    }
    const auto P = static_cast<py::ssize_t>(result.n_pairs);
    py::array_t<int64_t> pairs = adopt(std::move(result.pairs), {P, 2});
    py::array_t<double> gradients = adopt(std::move(result.gradients), {P, 3, F});
    py::array_t<double> strain = adopt(std::move(result.strain), {R, 3, 3, F});
    return py::make_tuple(rows, pairs, gradients, strain);
}

}  // namespace zentravolix
