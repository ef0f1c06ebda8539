// The arrays of a compute_gradients call, handed to Python without a copy.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/gradient_layout.hpp"
#include "module/frame.hpp"

namespace zentravolix {

namespace py = pybind11;

// sparse: (rows, pairs, gradients, strain); summed: (rows, gradients,
// strain). Each array owns the storage the call filled. Needs the
// interpreter lock.
py::tuple gradient_result_to_python(GradientResult&& result);

// The road of a compute_gradients entry: the entry's spec, checks and
// errors exactly as its compute (run_released), then run(batch, control),
// which returns the filled GradientResult, without the interpreter lock.
// `rows_shape`, the shape of compute's result, is refused for its size
// first, as compute refuses it (require_result_memory).
template <class Checks, class Run>
py::tuple compute_gradient_arrays(const EntrySpec& spec, const StructureBatch& batch, const ControlPtr& control_arg,
                                  const std::vector<int64_t>& rows_shape, Checks&& checks, Run&& run) {
    require_result_memory(rows_shape);
    ControlPtr control = control_or_default(control_arg);
    GradientResult result = run_released(spec, batch, *control, checks, [&] { return run(batch, *control); });
    return gradient_result_to_python(std::move(result));
}

}  // namespace zentravolix
