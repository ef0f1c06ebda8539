// The arrays of a compute_gradients call, handed to Python without a copy.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/gradients.hpp"

namespace zentravolix {

namespace py = pybind11;

// sparse: (rows, pairs, gradients, strain); summed: (rows, gradients,
// strain). Each array owns the storage the call filled. Needs the
// interpreter lock.
py::tuple gradient_result_to_python(GradientResult&& result);

}  // namespace zentravolix
