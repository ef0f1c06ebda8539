// The two roads of the calculators that treat structures one at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/control.hpp"

namespace zentravolix {

// A batch of one structure builds its neighbour list with the caller's thread
// count and `one_structure(list)` runs its own region over the atoms; the
// structure is counted once afterwards. A larger batch runs one region over
// structures: each builds its list on one thread from its own view and runs
// `each_structure(s, view, list)` serially, which returns false when a cancel
// cut the structure short. Every structure whose work began is counted; one
// cut short also ends the call cancelled, even if the flag was cleared
// meanwhile, so its partial rows are never returned.
// Work below which an extra thread costs more than it saves, for kernels of
// some tens of microseconds per atom.
inline constexpr int64_t kAtomsPerThread = 32;

template <class One, class Each>
void run_structure_roads(const StructureBatch& batch, ComputeControl& control, int32_t num_threads, double cutoff,
                         One&& one_structure, Each&& each_structure) {
    if (batch.n_structures == 1) {
        const NeighborList list = build_batch_neighbor_list(batch, &control, num_threads, false, true, cutoff);
        one_structure(list);
        throw_if_cancelled(&control);
        control.add_completed();
        return;
    }
    // Structures are claimed in chunks as threads come free; a batch of few
    // atoms runs on fewer threads, each with at least kAtomsPerThread atoms.
    const int64_t structures_per_thread =
        batch.n_atoms > 0 ? std::max<int64_t>(1, kAtomsPerThread * batch.n_structures / batch.n_atoms) : 1;
    parallel_for_static(batch.n_structures, num_threads, &control,
                        {.count_completed = false, .min_items_per_thread = structures_per_thread, .dynamic = true},
                        [&](int64_t s, int, int) {
                            std::array<int64_t, 2> offsets{};
                            const StructureBatch view = single_structure_view(batch, s, offsets);
                            // The structure's own search sees a cancel too (it
                            // only reads the flag; progress counts structures).
                            const NeighborList list = build_batch_neighbor_list(view, &control, 1, false, true, cutoff);
                            const bool finished = each_structure(s, view, list);
                            control.add_completed();
                            if (!finished) {
                                raise_cancelled_error();
                            }
                        });
}

}  // namespace zentravolix
