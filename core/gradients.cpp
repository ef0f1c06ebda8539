#include "core/gradients.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/checked.hpp"

namespace zentravolix {

namespace {

// The distinct atoms of a row, ascending, in the thread's scratch.
const std::vector<int32_t>& distinct_atoms(const NeighborView& view) {
    thread_local std::vector<int32_t> atoms;
    atoms.assign(view.neighbors, view.neighbors + view.count);
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    return atoms;
}

}  // namespace

int64_t count_row_atoms(const NeighborView& view) { return static_cast<int64_t>(distinct_atoms(view).size()); }

// ---------------------------------------------------------------------------

namespace gradient_detail {

PairPlan plan_pairs(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                    const NeighborList* single_list) {
    PairPlan plan;
    holding({"gradient pair offsets", "rows", 8.0}, static_cast<long double>(batch.n_atoms) + 1.0L,
            [&] { plan.offsets.assign(static_cast<std::size_t>(batch.n_atoms) + 1, 0); });
    int64_t* counts = plan.offsets.data() + 1;
    if (single_list != nullptr) {
        parallel_for_static(batch.n_atoms, request.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 256,
                             .dynamic = true},
                            [&](int64_t i, int, int) { counts[i] = count_row_atoms(neighbors_of(*single_list, i)); });
    } else {
        const int64_t structures_per_thread =
            batch.n_atoms > 0 ? std::max<int64_t>(1, 64 * batch.n_structures / batch.n_atoms) : 1;
        parallel_for_static(batch.n_structures, request.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true,
                             .min_items_per_thread = structures_per_thread, .dynamic = true},
                            [&](int64_t s, int, int) {
                                std::array<int64_t, 2> offsets{};
                                const StructureBatch view = single_structure_view(batch, s, offsets);
                                const NeighborList list =
                                    build_batch_neighbor_list(view, &control, 1, false, true, request.reach);
                                const int64_t first = batch.offsets[s];
                                for (int64_t i = 0; i < view.n_atoms; ++i) {
                                    counts[first + i] = count_row_atoms(neighbors_of(list, i));
                                }
                            });
    }
    for (std::size_t r = 1; r < plan.offsets.size(); ++r) {
        // The total is at most the entries of the lists, which were held.
        plan.offsets[r] += plan.offsets[r - 1];
    }
    return plan;
}

void write_row_pairs(const NeighborView& view, int64_t row_index, int64_t atom_base, int64_t* pairs) {
    const std::vector<int32_t>& atoms = distinct_atoms(view);
    for (std::size_t p = 0; p < atoms.size(); ++p) {
        pairs[2 * p] = row_index;
        pairs[2 * p + 1] = atom_base + atoms[p];
    }
}

}  // namespace gradient_detail

}  // namespace zentravolix
