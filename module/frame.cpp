#include "module/frame.hpp"

namespace zentravolix {

ArrayShape shape_of(const py::array& array) {
    ArrayShape shape;
    shape.ndim = static_cast<int>(array.ndim());
    for (int d = 0; d < shape.ndim && d < 3; ++d) {
        shape.dims[d] = static_cast<int64_t>(array.shape(d));
    }
    return shape;
}

StructureBatch structure_batch_from_arrays(const Int32Array& numbers, const DoubleArray& positions,
                                           const DoubleArray& cells, const Int32Array& pbc,
                                           const Int64Array& offsets) {
    BatchArrays arrays{numbers.data(), shape_of(numbers), positions.data(), shape_of(positions),
                       cells.data(),   shape_of(cells),   pbc.data(),       shape_of(pbc),
                       offsets.data(), shape_of(offsets)};
    return structure_batch_from_shapes(arrays);
}

}  // namespace zentravolix
