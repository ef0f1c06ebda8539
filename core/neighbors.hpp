// Periodic neighbour search shared by every descriptor family.
//
// Its parts, internal to core/: neighbor_geometry.hpp (each structure's cell,
// atoms and image ranges), neighbor_limits.hpp (what the search refuses, and
// its messages), neighbor_grid.hpp (the images sorted into bins) and
// neighbor_chunks.hpp (how its passes share out the work); neighbors.cpp
// holds the search passes (count, size, fill) and the entry points below.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/uninit_vector.hpp"
#include "core/control.hpp"

namespace zentravolix {

// One row per centre atom; row i holds entries offsets[i] .. offsets[i+1]-1
// in a fixed order (the same for every thread count). Every row contains the
// centre itself (zero shift, zero vector). Neighbour indices are numbered as
// in the view the list was built from.
struct NeighborList {
    double cutoff = 0.0;
    std::vector<int64_t> offsets;            // n_atoms + 1
    UninitVector<int32_t> neighbors;         // one per entry
    UninitVector<int32_t> shifts;            // three per entry, empty without shifts
    UninitVector<double> vectors;            // three per entry: image - centre
    UninitVector<double> squared_distances;  // (dx*dx + dy*dy) + dz*dz
};

struct StructureNeighborList {
    std::vector<int64_t> offsets;
    UninitVector<int32_t> neighbors;
    UninitVector<int32_t> shifts;
    UninitVector<double> vectors;
    UninitVector<double> squared_distances;
};

struct NeighborView {
    const int32_t* neighbors = nullptr;
    const int32_t* shifts = nullptr;  // null when the list has no shifts
    const double* vectors = nullptr;
    const double* squared_distances = nullptr;
    int64_t count = 0;
};

// `control` may be null (never cancels). num_threads exactly 1 takes the
// serial road; anything else the two-pass parallel road. Refuses a cutoff
// that is not finite and positive, offsets that do not describe the arrays,
// non-finite positions and singular cells (std::invalid_argument), and
// images, lattice shifts or entries too large to hold (TooLargeError, which
// names them and their size).
NeighborList build_batch_neighbor_list(const StructureBatch& batch, const ComputeControl* control,
                                       int32_t num_threads, bool prune_images, bool want_shifts, double cutoff);

// The refusals build_batch_neighbor_list would make before it builds
// anything (cutoff, batch, singular cells, lattice shifts, and images or
// entries bounded from the cell and the cut-off beyond what can be held),
// with the same messages, at the cost of one pass over the atoms: a caller
// whose own tables take long calls it first, so that a search that could
// never be held is refused at once.
void check_neighbor_search(const StructureBatch& batch, bool prune_images, bool want_shifts, double cutoff);

// Structure s of the batch alone (neighbour indices numbered as in the
// batch); checks the cutoff and that structure's offsets and positions only.
StructureNeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t s,
                                                    const ComputeControl* control, int32_t num_threads,
                                                    double cutoff, bool prune_images, bool want_shifts);

NeighborView neighbors_of(const NeighborList& list, int64_t i);

// A structure whose images, or whose entries as the counting pass finds
// them, need more than memory_budget() (core/checked.hpp) stops there with a
// TooLargeError, before they are allocated. The most entries one list may
// hold under that budget:
int64_t max_neighbor_entries(bool want_shifts);

// Where the entries of a list go when the caller owns the storage.
struct NeighborArrays {
    int64_t* offsets = nullptr;            // n_atoms + 1
    int32_t* neighbors = nullptr;          // one per entry
    int32_t* shifts = nullptr;             // three per entry
    double* vectors = nullptr;             // three per entry
    double* squared_distances = nullptr;   // one per entry
};

// The list of a one-structure batch with shifts and without pruning, written
// straight into the caller's storage: allocate(total) is called exactly once,
// on the calling thread between the counting and the filling pass (also for a
// structure without atoms). Same entries, order and errors as
// build_batch_neighbor_list; no control. Spares the module function a copy of
// the whole list.
void build_neighbor_arrays(const StructureBatch& batch, int32_t num_threads, double cutoff,
                           const std::function<NeighborArrays(int64_t total)>& allocate);

// True for the centre's own zero-shift entry; always false without shifts.
inline bool is_self_image(const int32_t* neighbors, const int32_t* shifts, int64_t k, int64_t i) {
    return shifts != nullptr && neighbors[k] == i && shifts[3 * k] == 0 && shifts[3 * k + 1] == 0 &&
           shifts[3 * k + 2] == 0;
}

}  // namespace zentravolix
