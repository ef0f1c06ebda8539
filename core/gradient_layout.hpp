// The layout every family's compute_gradients returns: the result's arrays
// (GradientResult), the family's part of a call (GradientRequest), the
// allocation of the result with its refusal for size, and the test of its
// values for finiteness.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/large_pages.hpp"

namespace zentravolix {

// What one compute_gradients call returns, in storage of its own until the
// binding layer hands it to Python (no second copy is made).
//   sparse: rows (R, F), pairs (P, 2) of [row, atom], gradients (P, 3, F),
//           strain (R, 3, 3, F);
//   summed: rows (R, F), gradients (A, 3, F), strain (S, 3, 3, F).
struct GradientResult {
    bool summed = false;
    int64_t n_rows = 0;
    int64_t n_pairs = 0;  // sparse only
    int64_t n_atoms = 0;
    int64_t n_structures = 0;
    int64_t width = 0;
    LargeVector<double> rows;
    LargeVector<int64_t> pairs;
    LargeVector<double> gradients;
    LargeVector<double> strain;
};

// The family's part of a call.
struct GradientRequest {
    int64_t width = 0;         // features of a row
    double reach = 0.0;        // cut-off of the neighbour list the rows are made from
    int32_t num_threads = 0;   // the options' thread count
    bool summed = false;
    // ValueError raised for a gradient that left double range.
    const char* non_finite_message = "gradients are not finite";
    // Per column, whether a NaN there is the descriptor's own (a NaN row
    // value has NaN gradients); empty when no column may hold one.
    std::vector<char> nan_columns;
    // The values (doubles) of scratch one thread of the call holds at most
    // for the family's own work, beyond the result: counted once for every
    // thread the call may use (gradient_call_threads), with the result, in
    // the refusal for size.
    long double scratch_values_per_thread = 0.0L;
};

// The most threads a pass of the call runs on: a pass over the centres of a
// one-structure batch, or over the structures of a larger one.
int gradient_call_threads(const StructureBatch& batch, const GradientRequest& request);

// The atoms of the batch's largest structure.
int64_t largest_structure_atoms(const StructureBatch& batch);

// Sizes the result's storage for `n_rows` rows and, in the sparse layout,
// `n_pairs` pairs. The result, the family's scratch (its per-thread values
// for every thread of the call) and `road_scratch_values` (what the road
// itself holds beside them, in doubles) must fit memory together: a call
// beyond it is refused ("gradients too large to hold: <all of them> values",
// MemoryError) before anything is allocated, and an allocation that still
// fails gives the same message.
void allocate_gradient_result(GradientResult& result, const StructureBatch& batch, const GradientRequest& request,
                              int64_t n_rows, int64_t n_pairs, long double road_scratch_values = 0.0L);

// Refuses (invalid-argument error with the request's message) any value of
// `values` (count values, rows of request.width) that is infinite, or NaN in
// a column whose NaN is not the descriptor's own. With a control, a cancel
// stops the pass over a large result with CancelledError.
void require_finite_gradients(const double* values, int64_t count, const GradientRequest& request,
                              const ComputeControl* control = nullptr);

}  // namespace zentravolix
