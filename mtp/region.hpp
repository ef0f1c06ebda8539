// The region every moment-tensor road runs: one static block of structures
// per thread, the atoms of each structure in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/batch.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "core/control.hpp"

namespace zentravolix {

// Raised by the file roads for a row that holds an infinite or NaN value: a
// potential whose numbers the reader takes (a scaling of 1e160, say) can
// still give moments beyond double range. The row's writer tests the row
// once it is written; the error ends the call after the region.
inline constexpr const char* kMtpNonFinite = "MTP potential gives non-finite descriptors";

// Species index of every atom of the batch, -1 for numbers outside the map,
// so the kernels look neighbours up by index instead of hashing each one.
inline std::vector<int32_t> atom_species_indices(const StructureBatch& batch, const SpeciesIndexMap& index) {
    std::vector<int32_t> out(static_cast<std::size_t>(batch.n_atoms), -1);
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = index.find(batch.numbers[i]);
        if (found != index.end()) {
            out[static_cast<std::size_t>(i)] = found->second;
        }
    }
    return out;
}

// A structure found cancelled is skipped and not counted; otherwise its atoms
// run through atom(i, scratch) until the control is cancelled, and the
// structure is counted. `make_scratch()` builds one thread's scratch. A batch
// of several structures splits the structures over the threads, each
// structure's atoms in order on one thread; a batch of one structure splits
// its atoms instead, so a single large cell uses every thread. Every row
// depends on its own atom only, so the split never changes a value. A
// structure cut short ends the call cancelled even if the flag was cleared
// meanwhile, so partial rows are never returned.
template <class MakeScratch, class Atom>
void run_mtp_structures(const StructureBatch& batch, ComputeControl& control, int32_t num_threads,
                        MakeScratch&& make_scratch, Atom&& atom) {
    if (batch.n_structures == 1) {
        throw_if_cancelled(&control);
        using Scratch = decltype(make_scratch());
        // The region never grants more threads than it has atoms, so a huge
        // num_threads costs no more slots than there are atoms.
        const int64_t slots = std::max<int64_t>(1, std::min<int64_t>(resolve_thread_count(num_threads), batch.n_atoms));
        std::vector<std::optional<Scratch>> scratch(static_cast<std::size_t>(slots));
        const bool cut = parallel_for_static(
            batch.n_atoms, num_threads, &control,
            {.count_completed = false, .raise_on_cancel = false, .dynamic = true},
            [&](int64_t i, int thread, int) {
                std::optional<Scratch>& mine = scratch[static_cast<std::size_t>(thread)];
                if (!mine) {
                    mine.emplace(make_scratch());
                }
                atom(batch.offsets[0] + i, *mine);
            });
        control.add_completed();
        if (cut) {
            raise_cancelled_error();
        }
        return;
    }
    std::atomic<bool> cut_short{false};
    parallel_for_static(batch.n_structures, num_threads, &control,
                        {.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            auto scratch = make_scratch();
                            for (int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
                                if (control.cancelled()) {
                                    cut_short.store(true, std::memory_order_relaxed);
                                    break;
                                }
                                atom(i, scratch);
                            }
                            control.add_completed();
                        });
    if (cut_short.load(std::memory_order_relaxed)) {
        raise_cancelled_error();
    }
}

}  // namespace zentravolix
