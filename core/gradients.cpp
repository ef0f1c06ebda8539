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
    holding({"gradient scratch", "values", 4.0}, static_cast<long double>(view.count),
            [&] { atoms.assign(view.neighbors, view.neighbors + view.count); });
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    return atoms;
}

}  // namespace

int64_t count_row_atoms(const NeighborView& view) { return static_cast<int64_t>(distinct_atoms(view).size()); }

namespace gradient_detail {

int64_t most_block_atoms(const NeighborList& list, int64_t n, int64_t block_centres) {
    int64_t most = 0;
    for (int64_t first = 0; first < n; first += block_centres) {
        const int64_t last = std::min(n, first + block_centres);
        most = std::max(most, list.offsets[static_cast<std::size_t>(last)] -
                                  list.offsets[static_cast<std::size_t>(first)]);
    }
    return std::min(most, n);
}

long double atom_row_road_values(const StructureBatch& batch, const GradientRequest& request,
                                 const NeighborList* single_list) {
    const auto F = static_cast<long double>(request.width);
    const int64_t largest = largest_structure_atoms(batch);
    const auto threads = static_cast<long double>(gradient_call_threads(batch, request));
    long double most_entries = 0.0L;  // of one centre
    long double total = 0.0L;
    if (single_list != nullptr) {
        for (int64_t i = 0; i < batch.n_atoms; ++i) {
            most_entries = std::max(most_entries, static_cast<long double>(single_list->offsets[i + 1] -
                                                                           single_list->offsets[i]));
        }
        // 48 bytes an entry, and the offsets.
        total += 6.0L * static_cast<long double>(single_list->offsets.back()) +
                 static_cast<long double>(single_list->offsets.size());
    }
    // The sink's, per thread: the centre's strain, the pair slots of the
    // structure's atoms and the distinct atoms of a row.
    total += threads * (9.0L * F + static_cast<long double>(largest) + 0.5L * most_entries);
    if (!request.summed) {
        return total + static_cast<long double>(batch.n_atoms) + 1.0L;  // the pair plan
    }
    if (single_list == nullptr) {
        // One partial a thread, as its structures run their blocks in turn.
        return total + threads * BlockAccumulator::held_values(largest, largest, 3 * request.width, 9 * request.width);
    }
    const int64_t n = batch.n_atoms;
    const int64_t blocks = (n + kGradientBlockCentres - 1) / kGradientBlockCentres;
    // The team OrderedBlockSums::run takes.
    const int team = threads_of_pass(blocks, request.num_threads, RegionOptions{.min_items_per_thread = 1});
    const long double partial = BlockAccumulator::held_values(
        n, most_block_atoms(*single_list, n, kGradientBlockCentres), 3 * request.width, 9 * request.width);
    return total + OrderedBlockSums::most_held_values(blocks, partial, team);
}

}  // namespace gradient_detail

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
