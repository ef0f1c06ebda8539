// Where a centre's entry derivatives go: the sink that turns them into the
// layout's values, the pairs of the sparse layout (or a block's partials of
// the summed one) and the row's strain gradient.
//
// A row depends on the atoms' positions only through the vectors of its
// neighbour entries (image minus centre). A family computes, per centre, the
// derivative g_e = d row / d vector_e of every entry; the layout follows:
// - the gradient of the row with respect to atom j (not the centre) is the
//   sum of g_e over the entries that are images of j;
// - with respect to the centre it is minus the sum of g_e over the entries of
//   every other atom: the centre's own images move with it and add nothing;
// - its strain gradient is the sum over all entries of vector_e[b] g_e[a],
//   the centre's images included (their vectors are lattice vectors, which
//   the strain stretches).
#pragma once

#include <cstdint>

#include "core/block_sums.hpp"
#include "core/control.hpp"
#include "core/gradient_layout.hpp"
#include "core/neighbors.hpp"

namespace zentravolix {

class EntrySink {
public:
    // Adds g (3 x width values, component-major: g[a * width + f] is
    // d row[f] / d vector_e[a]) as the derivative of entry e. An entry may
    // be added more than once (the values add up) or not at all (zero); the
    // centre's own zero-shift entry adds nothing.
    void add_entry(int64_t e, const double* g);

    // Sparse, for a family that makes the centre's own pair and the strain
    // itself: each entry's derivative (g: `count` blocks of 3 x width values,
    // each as add_entry's) goes into its atom's pair only, and an entry of
    // the centre's own images adds nothing.
    void add_pair_entries(const int64_t* entries, int64_t count, const double* g);
    // Sparse: the centre's own pair (3 x width) and the row's strain
    // gradient (9 x width), for a family that uses add_pair_entries.
    void set_centre_and_strain(const double* centre, const double* strain);
    // Sparse: when the pair of entry e's atom (not the centre) holds nothing
    // yet, its 3 x width values, for the family to write in full in place of
    // the entry's add_pair_entries, and then to report with wrote_pair; null
    // otherwise.
    double* fresh_pair(int64_t e);
    void wrote_pair(const double* values);

    // Sparse layout: the row's pairs in the result (atoms ascending).
    struct SparseTarget {
        int64_t* pairs = nullptr;      // count x 2
        double* gradients = nullptr;   // count x 3 x width
        int64_t count = 0;
    };

    // The sink of centre `centre` (numbered as the list's atoms). Sparse:
    // the row's pairs, whose atoms are the list's plus `atom_base`, and its
    // strain gradient (9 x width) at `strain`. Summed: the block's partials,
    // the centre's strain gradient added to the block's extra sum.
    EntrySink(const NeighborView& view, int64_t centre, int64_t width, double* strain, const SparseTarget& sparse,
              int64_t atom_base, const ComputeControl* control = nullptr);
    EntrySink(const NeighborView& view, int64_t centre, int64_t width, BlockAccumulator& block,
              const ComputeControl* control = nullptr);
    ~EntrySink();
    EntrySink(const EntrySink&) = delete;
    EntrySink& operator=(const EntrySink&) = delete;

    // Completes the centre: pairs no entry reached are zero, the strain
    // gradient is written, and (sparse) the pairs are checked for values
    // beyond double range.
    //
    // With a control, the work of a sink of wide rows (an entry is 15 values
    // a column) polls its cancel flag as it goes and ends with
    // CancelledError.
    void finish(const GradientRequest& request);

private:
    template <bool Polled>
    void add_entry_polled(int64_t e, const double* g);
    // Sparse: g (3 x width) into pair p, stored when p holds nothing yet.
    void add_to_pair(int32_t p, const double* g);
    // Between the rows of an entry's sums, for rows of kPolledGradientWidth
    // columns and more.
    void poll() const { throw_if_cancelled(poll_); }

    const NeighborView& view_;
    int64_t centre_;
    int64_t width_;
    const ComputeControl* poll_;  // the call's control, for wide rows only
    double* strain_out_;
    SparseTarget sparse_;
    BlockAccumulator* block_ = nullptr;
    int64_t atom_base_ = 0;
    double* strain_;          // this thread's 9 x width
    int32_t* slot_of_ = nullptr;  // sparse: per atom of the structure, its pair
    char* written_ = nullptr;     // sparse: per pair, whether a value was stored
    int64_t centre_slot_ = -1;
    uint64_t pair_carries_ = 0;   // sparse: the finiteness test of every value add_to_pair wrote
};

}  // namespace zentravolix
