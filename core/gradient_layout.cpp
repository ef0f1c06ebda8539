/*
 * Sizes a gradient call's result before it is filled, and tests a filled result for values beyond
 * double range. allocate_gradient_result adds every array of the chosen layout to the per-thread
 * scratch, counted for each thread gradient_call_threads allows, and to the road's scratch. It
 * refuses that whole sum through require_memory before anything is allocated, then resizes each
 * array under holding. require_finite_gradients first runs a cheap parallel pass block by block.
 * Only when some block holds a non-finite value does it walk the values one by one, to tell a
 * column's own NaNs from a real failure.
 */
#include "core/gradient_layout.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/parallel.hpp"

namespace zentravolix {

// A one-structure batch is split over its centres and a larger batch over its structures, so the
// item count passed to threads_of_pass follows that choice: one structure of 500 atoms passes 500,
// ten structures pass 10.
int gradient_call_threads(const StructureBatch& batch, const GradientRequest& request) {
    return threads_of_pass(batch.n_structures == 1 ? batch.n_atoms : batch.n_structures, request.num_threads,
                           RegionOptions{});
}

// offsets holds n_structures + 1 cumulative atom starts, so each difference is one structure's
// atom count; an empty batch gives 0.
int64_t largest_structure_atoms(const StructureBatch& batch) {
    int64_t most = 0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        most = std::max(most, batch.offsets[s + 1] - batch.offsets[s]);
    }
    return most;
}

void allocate_gradient_result(GradientResult& result, const StructureBatch& batch, const GradientRequest& request,
                              int64_t n_rows, int64_t n_pairs, long double road_scratch_values) {
    const HeldKind kind{"gradients", "values", 8.0};
    const auto F = static_cast<long double>(request.width);
    const auto R = static_cast<long double>(n_rows);
    const auto P = static_cast<long double>(n_pairs);
    const auto A = static_cast<long double>(batch.n_atoms);
    const auto S = static_cast<long double>(batch.n_structures);
    // Every array of the layout together: the rows, then the sparse pairs,
    // gradients and row strains, or the summed atom and structure totals.
    const long double layout = request.summed ? R * F + 3.0L * A * F + 9.0L * S * F
                                              : R * F + 2.0L * P + 3.0L * P * F + 9.0L * R * F;
    // With the scratch the call's threads hold beside it.
    const long double threads = gradient_call_threads(batch, request);
    // The sum is formed in long double so that huge counts cannot wrap before require_memory
    // judges them, and negative scratch counts are clamped to zero so they cannot shrink it.
    // Sparse example with R = 2, F = 4, P = 5: 8 rows + 10 pair indices + 60 gradients + 72
    // strains = 150 values, plus scratch.
    const long double total =
        layout + threads * std::max(request.scratch_values_per_thread, 0.0L) + std::max(road_scratch_values, 0.0L);
    // The whole call is judged here, before any field of result is set or any array allocated.
    require_memory(kind, total);
    result.summed = request.summed;
    result.n_rows = n_rows;
    result.n_pairs = request.summed ? 0 : n_pairs;
    result.n_atoms = batch.n_atoms;
    result.n_structures = batch.n_structures;
    result.width = request.width;
    const int64_t rows = held_product(kind, n_rows, request.width);
    const int64_t gradients = request.summed ? held_product(kind, batch.n_atoms, int64_t{3}, request.width)
                                             : held_product(kind, n_pairs, int64_t{3}, request.width);
    const int64_t strain = request.summed ? held_product(kind, batch.n_structures, int64_t{9}, request.width)
                                          : held_product(kind, n_rows, int64_t{9}, request.width);
    // Only the sparse layout has pairs (P x 2 indices); the summed layout sizes that array to
    // zero.
    const int64_t pairs = request.summed ? 0 : held_product(kind, n_pairs, int64_t{2});
    // All four resizes share one holding call with the precomputed total, so an allocation that
    // fails reports the size of the whole call, not of one array.
    holding(kind, total, [&] {
        result.rows.resize(held_elements<double>(kind, total, rows));
        result.gradients.resize(held_elements<double>(kind, total, gradients));
        result.strain.resize(held_elements<double>(kind, total, strain));
        result.pairs.resize(held_elements<int64_t>(kind, total, pairs));
    });
}

void require_finite_gradients(const double* values, int64_t count, const GradientRequest& request,
                              const ComputeControl* control) {
    // A pass over the whole result: on the call's threads, block by block.
    constexpr int64_t kBlock = int64_t{1} << 15;  // values
    // Ceiling division: count = 70000 gives 3 blocks, and the last covers count - begin = 4464
    // values.
    const int64_t blocks = (count + kBlock - 1) / kBlock;
    // Workers only ever clear this flag, so any number of them may store to it at once.
    std::atomic<bool> finite{true};
    parallel_for_static(blocks, request.num_threads, control,
                        RegionOptions{.raise_on_cancel = true, .min_items_per_thread = 4, .dynamic = true},
                        [&](int64_t b, int, int) {
                            const int64_t begin = b * kBlock;
                            if (!row_is_finite(values + begin, std::min(kBlock, count - begin))) {
                                finite.store(false, std::memory_order_relaxed);
                            }
                        });
    if (finite.load()) {
        return;
    }
    // Slow path, value by value: an infinity is always refused, and a NaN is refused unless its
    // column (k % width, valid because the values are whole rows) is marked in nan_columns.
    const bool any_nan_column = !request.nan_columns.empty();
    for (int64_t k = 0; k < count; ++k) {
        // kBlock is a power of two, so the mask is zero once every 32768 values; the cancel flag
        // is polled there.
        if ((k & (kBlock - 1)) == 0) {
            throw_if_cancelled(control);
        }
        const double v = values[k];
        if (std::isinf(v)) {
            throw_invalid(request.non_finite_message);
        }
        if (std::isnan(v) && !(any_nan_column && request.nan_columns[static_cast<std::size_t>(k % request.width)])) {
            throw_invalid(request.non_finite_message);
        }
    }
}

}  // namespace zentravolix
