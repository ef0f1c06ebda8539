// How the per-structure global descriptors (MBTR, EAD, the SO spectra) share
// their work out over the call's threads. A batch of several structures is
// split over its structures: each structure searches its own neighbours and
// runs all its items on one thread. A batch of one structure searches its
// neighbours on every thread and then splits the structure's items (its
// atoms, or blocks of them) over the threads. An item writes only its own
// output, so neither road changes a value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/roads.hpp"
#include "core/control.hpp"

namespace zentravolix {

// The neighbour rows of the structure being worked on, numbered as in the
// batch either way: the batch's own list for a batch of one structure, the
// structure's list otherwise.
class StructureNeighbors {
public:
    StructureNeighbors() = default;
    explicit StructureNeighbors(const NeighborList* whole) : whole_(whole) {}
    StructureNeighbors(const StructureNeighborList* own, int64_t first) : own_(own), first_(first) {}

    // The row of batch atom i (an empty row when nothing was searched).
    NeighborView of(int64_t i) const {
        if (whole_ != nullptr) {
            return neighbors_of(*whole_, i);
        }
        NeighborView view;
        if (own_ == nullptr) {
            return view;
        }
        const int64_t begin = own_->offsets[to_size(i - first_)];
        view.neighbors = own_->neighbors.data() + begin;
        view.shifts = own_->shifts.empty() ? nullptr : own_->shifts.data() + 3 * begin;
        view.vectors = own_->vectors.data() + 3 * begin;
        view.squared_distances = own_->squared_distances.data() + begin;
        view.count = own_->offsets[to_size(i - first_ + 1)] - begin;
        return view;
    }

private:
    const NeighborList* whole_ = nullptr;
    const StructureNeighborList* own_ = nullptr;
    int64_t first_ = 0;
};

struct StructurePass {
    // Search neighbours (images kept) within `cutoff`; without a search
    // every row is empty.
    bool search = true;
    double cutoff = 0.0;
    // Keep every entry's lattice shift (entries are the same either way).
    bool shifts = true;
    // The fewest items of a single structure worth a thread of their own.
    int64_t min_items_per_thread = 16;
};

// Runs, for each structure s of the batch:
//   item(s, k, neighbours, scratch, alone) for k = 0 .. items(atoms of s) - 1,
//   then finish(s, alone), then counts s as completed.
// `alone` is true on the road of a batch of one structure, where the items
// run at the same time on several threads and finish runs on the calling
// thread afterwards (it may start passes of its own); otherwise one thread
// runs a structure's items in order, then its finish. make_scratch() builds
// a thread's scratch, on that thread, the first time it needs one; items
// reuse their thread's scratch one after the other. A cancel is seen before
// each item; errors and a cancel end the call after the pass.
template <class MakeScratch, class Items, class Item, class Finish>
void run_structure_passes(const StructureBatch& batch, ComputeControl& control, const StructurePass& pass,
                          MakeScratch&& make_scratch, Items&& items, Item&& item, Finish&& finish) {
    using Scratch = decltype(make_scratch());
    std::vector<std::optional<Scratch>> slots;
    const auto scratch_of = [&](int thread) -> Scratch& {
        std::optional<Scratch>& slot = slots[to_size(thread)];
        if (!slot) {
            slot.emplace(make_scratch());
        }
        return *slot;
    };
    if (batch.n_structures == 1) {
        NeighborList list;
        if (pass.search) {
            list = build_batch_neighbor_list(batch, &control, 0, false, pass.shifts, pass.cutoff);
        }
        const StructureNeighbors neighbours = pass.search ? StructureNeighbors(&list) : StructureNeighbors();
        const int64_t n = items(batch.offsets[1] - batch.offsets[0]);
        // Items are claimed in chunks as threads come free: each writes its
        // own output, so the grouping never shows in a value.
        const RegionOptions region{.count_completed = false,
                                   .raise_on_cancel = true,
                                   .min_items_per_thread = std::max<int64_t>(1, pass.min_items_per_thread),
                                   .dynamic = true};
        slots.resize(to_size(threads_of_pass(n, 0, region)));
        parallel_for_static(n, 0, &control, region, [&](int64_t k, int thread, int) {
            item(int64_t{0}, k, neighbours, scratch_of(thread), true);
        });
        finish(int64_t{0}, true);
        throw_if_cancelled(&control);
        control.add_completed();
        return;
    }
    if (pass.search && batch.n_structures == 0) {
        // Nothing to search, but a cut-off the search would refuse is still
        // refused, as for any other batch.
        check_neighbor_search(batch, false, pass.shifts, pass.cutoff);
    }
    // A batch of few atoms runs on fewer threads, each with at least
    // kAtomsPerThread atoms.
    const int64_t structures_per_thread =
        batch.n_atoms > 0 ? std::max<int64_t>(1, kAtomsPerThread * batch.n_structures / batch.n_atoms) : 1;
    const RegionOptions region{.count_completed = false,
                               .raise_on_cancel = true,
                               .min_items_per_thread = structures_per_thread,
                               .dynamic = true};
    slots.resize(to_size(threads_of_pass(batch.n_structures, 0, region)));
    parallel_for_static(batch.n_structures, 0, &control, region, [&](int64_t s, int thread, int) {
        const int64_t first = batch.offsets[s];
        StructureNeighborList own;
        if (pass.search) {
            // The structure's own search on this thread; it polls the cancel too.
            own = build_structure_neighbor_list(batch, s, &control, 1, pass.cutoff, false, pass.shifts);
        }
        const StructureNeighbors neighbours =
            pass.search ? StructureNeighbors(&own, first) : StructureNeighbors();
        Scratch& scratch = scratch_of(thread);
        const int64_t n = items(batch.offsets[s + 1] - first);
        for (int64_t k = 0; k < n; ++k) {
            throw_if_cancelled(&control);
            item(s, k, neighbours, scratch, false);
        }
        finish(s, false);
        control.add_completed();
    });
}

}  // namespace zentravolix
