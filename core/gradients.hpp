// Analytic position and strain gradients of descriptor rows: the layout every
// family returns, the sums into shared atoms in a fixed order, and the road
// of one call for families whose rows belong to atoms.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/large_pages.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/uninit_vector.hpp"
#include "core/control.hpp"

namespace zentravolix {

// Centres of one structure whose contributions to shared atoms are summed
// together before they join the totals: a constant, so that the grouping of
// every sum depends on the atom count alone.
inline constexpr int64_t kGradientBlockCentres = 16;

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
    // Doubles of per-thread scratch one thread holds at most: the refusal
    // counts the call's threads times this with the result.
    long double scratch_values_per_thread = 0;
};

// Sizes the result's storage for `n_rows` rows and, in the sparse layout,
// `n_pairs` pairs. A layout beyond memory, with the scratch of the call's
// threads (request.scratch_values_per_thread), is refused ("gradients too
// large to hold", MemoryError) before anything is allocated.
void allocate_gradient_result(GradientResult& result, const StructureBatch& batch, const GradientRequest& request,
                              int64_t n_rows, int64_t n_pairs);

// Refuses (invalid-argument error with the request's message) any value of
// `values` (count values, rows of request.width) that is infinite, or NaN in
// a column whose NaN is not the descriptor's own.
void require_finite_gradients(const double* values, int64_t count, const GradientRequest& request);

// The distinct atoms of one centre's entries (the centre always among them,
// as its list row holds its own zero-shift entry), ascending.
int64_t count_row_atoms(const NeighborView& view);

// ---------------------------------------------------------------------------
// Sums over the centres of one structure, in a fixed order.
//
// Each block of kGradientBlockCentres (or the caller's constant) consecutive
// centres sums its contributions in a partial of its own, centre after
// centre, holding only the atoms it touches; the partials join the totals in
// block order. So a total is the same bits whether the blocks run on one
// thread or on many, in any order, and whoever runs them.

class BlockAccumulator {
public:
    // The partial of atom `a` (numbered in the structure): `width` values,
    // zero when first asked for in the block. Valid until the next call.
    double* atom(int64_t a);
    // The block's partial of the extra sum (extra_width values, zero at the
    // block's start).
    double* extra() { return extra_.data(); }

private:
    friend class OrderedBlockSums;
    void begin(int64_t n_atoms, int64_t width, int64_t extra_width);
    void merge_into(double* atom_sums, double* extra_sum) const;
    std::size_t value_count() const { return values_.size() + extra_.size(); }

    int64_t width_ = 0;
    std::vector<int32_t> slot_of_;   // per atom of the structure, -1 when untouched
    std::vector<int64_t> touched_;   // atoms in the order they were first touched
    UninitVector<double> values_;    // touched x width
    UninitVector<double> extra_;
};

class OrderedBlockSums {
public:
    // `atom_sums` (n_atoms x width) and `extra_sum` (extra_width) hold the
    // totals and must be zero; extra_sum may be null when extra_width is 0.
    // `block_centres`: the centres of a block, a constant of the caller's
    // (a family that sums only a small extra into the blocks, and has long
    // centres, takes fewer a block, so that the pass ends more evenly).
    OrderedBlockSums(int64_t n_centres, int64_t n_atoms, int64_t width, double* atom_sums, int64_t extra_width,
                     double* extra_sum, int64_t block_centres = kGradientBlockCentres);

    int64_t block_count() const { return (n_centres_ + block_centres_ - 1) / block_centres_; }

    // body(centre, accumulator) for every centre. Threaded: the blocks are
    // claimed by the call's threads, raising CancelledError after the pass
    // when cancelled; otherwise on the calling thread, returning false when
    // a cancel cut the work short.
    template <class Body>
    bool run(bool threaded, int32_t num_threads, ComputeControl* control, Body&& body) {
        if (!threaded) {
            for (int64_t b = 0; b < block_count(); ++b) {
                if (is_cancelled(control)) {
                    return false;
                }
                run_block(b, false, control, body);
            }
            return true;
        }
        // A block is a few milliseconds at most; the dynamic claims keep a
        // descheduled thread from holding up the others. The partials that
        // wait for their turn, and those being made, are bounded in memory
        // (wait_for_room).
        const RegionOptions options{.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 1,
                                    .dynamic = true};
        const int team = threads_of_pass(block_count(), num_threads, options);
        // Blocks are claimed one at a time, in order: a thread that claimed
        // a run of consecutive blocks would keep every later block waiting
        // for room until it had done them all. One item per member, each
        // claiming blocks until none is left.
        std::atomic<int64_t> next_block{0};
        parallel_for_static(team, num_threads, control, options, [&](int64_t, int, int) {
            for (int64_t b = next_block.fetch_add(1); b < block_count(); b = next_block.fetch_add(1)) {
                if (is_cancelled(control)) {
                    return;  // raised after the region; a block waiting for this one sees the flag
                }
                run_block(b, true, control, body);
            }
        });
        return true;
    }

private:
    template <class Body>
    void run_block(int64_t b, bool threaded, ComputeControl* control, Body& body) {
        if (threaded) {
            wait_for_room(b, control);
        }
        std::unique_ptr<BlockAccumulator> acc = take_accumulator();
        acc->begin(n_atoms_, width_, extra_width_);
        const int64_t first = b * block_centres_;
        const int64_t last = std::min(n_centres_, first + block_centres_);
        try {
            for (int64_t c = first; c < last; ++c) {
                body(c, *acc);
            }
        } catch (...) {
            abort_with(std::current_exception());
            throw;
        }
        finish_block(b, std::move(acc), threaded);
    }

    void wait_for_room(int64_t b, const ComputeControl* control);
    std::unique_ptr<BlockAccumulator> take_accumulator();
    void abort_with(std::exception_ptr error);
    // Keeps block b's partial until every earlier block has joined the
    // totals; the thread that completes the run joins them, in order.
    void finish_block(int64_t b, std::unique_ptr<BlockAccumulator> acc, bool threaded);

    int64_t n_centres_;
    int64_t n_atoms_;
    int64_t width_;
    double* atom_sums_;
    int64_t extra_width_;
    double* extra_sum_;
    int64_t block_centres_;

    std::mutex mutex_;
    std::condition_variable room_;
    int64_t next_ = 0;        // the next block to join the totals
    // A block other than the next one starts only while the finished
    // partials waiting for their turn, and as many more as blocks are being
    // made (counted at the largest partial yet), stay within kPendingValues.
    // So the memory is bounded whatever the partials' size, and a thread
    // descheduled in the middle of a block (on a machine shared with other
    // work) does not stop the others until that much has piled up behind it.
    static constexpr std::size_t kPendingValues = std::size_t{8} << 20;  // 64 MiB
    std::size_t pending_values_ = 0;
    std::size_t largest_values_ = 0;
    int64_t running_ = 0;
    bool merging_ = false;
    std::exception_ptr error_;
    std::map<int64_t, std::unique_ptr<BlockAccumulator>> finished_;
    std::vector<std::unique_ptr<BlockAccumulator>> spare_;
};

// ---------------------------------------------------------------------------
// Where a centre's entry derivatives go.

class EntrySink {
public:
    // Adds g (3 x width values, component-major: g[a * width + f] is
    // d row[f] / d vector_e[a]) as the derivative of entry e. An entry may
    // be added more than once (the values add up) or not at all (zero); the
    // centre's own zero-shift entry adds nothing.
    void add_entry(int64_t e, const double* g);
    // add_entry for entries[0], entries[1], ... in turn (g: `count` blocks of
    // 3 x width values): up to kMostHeldEntries entries at once are summed
    // column by column, the centre's strain and its partial (block mode) or
    // pair (sparse mode) carried in registers across the entries. The block
    // mode gives the bits of add_entry one entry after the other; the sparse
    // centre pair may differ from them in the sign of a zero.
    static constexpr int64_t kMostHeldEntries = 16;
    void add_entries(const int64_t* entries, int64_t count, const double* g);

    // Sparse, for a family that makes the centre's own pair and the strain
    // itself: each entry's derivative (as add_entries) goes into its atom's
    // pair only, and an entry of the centre's own images adds nothing.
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
              int64_t atom_base);
    EntrySink(const NeighborView& view, int64_t centre, int64_t width, BlockAccumulator& block);
    ~EntrySink();
    EntrySink(const EntrySink&) = delete;
    EntrySink& operator=(const EntrySink&) = delete;

    // Completes the centre: pairs no entry reached are zero, the strain
    // gradient is written, and (sparse) the pairs are checked for values
    // beyond double range.
    void finish(const GradientRequest& request);

private:
    // Sparse: g (3 x width) into pair p, stored when p holds nothing yet.
    void add_to_pair(int32_t p, const double* g);

    const NeighborView& view_;
    int64_t centre_;
    int64_t width_;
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

// Rows of one atom each: the road of a whole call.
//
// prepare(view, list) is called once per structure (once for a batch of one
// structure, with the batch as the view) and returns a callable
// centre(i, row, sink) that writes the row of centre i (numbered in the
// view) and hands its entry derivatives to the sink. Every centre row is
// exactly the row `compute` makes. The list is built with shifts at the
// request's reach.
namespace gradient_detail {
struct PairPlan {
    std::vector<int64_t> offsets;  // per row of the batch, its first pair; one more at the end
};
PairPlan plan_pairs(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                    const NeighborList* single_list);
void write_row_pairs(const NeighborView& view, int64_t row_index, int64_t atom_base, int64_t* pairs);

// run(view, list, s, threaded) for every structure s, its list built with
// shifts at the request's reach. A batch of one structure uses `single_list`
// (built here with the call's threads when null) and runs threaded; a larger
// batch runs one pass over its structures, each building its list on its
// thread and running serially (run returns false when a cancel cut it
// short). Every structure whose work began is counted once.
template <class Run>
void over_structures(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                     const NeighborList* single_list, Run&& run) {
    if (batch.n_structures == 1) {
        NeighborList own;
        if (single_list == nullptr) {
            own = build_batch_neighbor_list(batch, &control, request.num_threads, false, true, request.reach);
            single_list = &own;
        }
        run(batch, *single_list, 0, true);
        throw_if_cancelled(&control);
        control.add_completed();
        return;
    }
    const int64_t structures_per_thread =
        batch.n_atoms > 0 ? std::max<int64_t>(1, 16 * batch.n_structures / batch.n_atoms) : 1;
    parallel_for_static(batch.n_structures, request.num_threads, &control,
                        {.count_completed = false, .min_items_per_thread = structures_per_thread, .dynamic = true},
                        [&](int64_t s, int, int) {
                            std::array<int64_t, 2> offsets{};
                            const StructureBatch view = single_structure_view(batch, s, offsets);
                            const NeighborList list =
                                build_batch_neighbor_list(view, &control, 1, false, true, request.reach);
                            const bool finished = run(view, list, s, false);
                            control.add_completed();
                            if (!finished) {
                                raise_cancelled_error();
                            }
                        });
}
}  // namespace gradient_detail

template <class Prepare>
GradientResult compute_atom_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                          const GradientRequest& request, Prepare&& prepare) {
    GradientResult result;
    const int64_t width = request.width;
    const bool single = batch.n_structures == 1;
    NeighborList single_list;
    if (single) {
        single_list = build_batch_neighbor_list(batch, &control, request.num_threads, false, true, request.reach);
    }
    gradient_detail::PairPlan plan;
    int64_t n_pairs = 0;
    if (!request.summed) {
        plan = gradient_detail::plan_pairs(batch, control, request, single ? &single_list : nullptr);
        n_pairs = plan.offsets.back();
    }
    allocate_gradient_result(result, batch, request, batch.n_atoms, n_pairs);
    if (request.summed) {
        zero_result(result.gradients.data(), result.gradients.size(), request.num_threads);
        zero_result(result.strain.data(), result.strain.size(), request.num_threads);
    }

    // One structure's centres: `first` is the batch index of its first atom.
    const auto run_structure = [&](const StructureBatch& view, const NeighborList& list, int64_t s, int64_t first,
                                   bool threaded) {
        auto centre = prepare(view, list);
        const int64_t n = view.offsets[1] - view.offsets[0];
        double* rows = result.rows.data() + first * width;
        if (request.summed) {
            OrderedBlockSums sums(n, n, 3 * width, result.gradients.data() + first * 3 * width, 9 * width,
                                  result.strain.data() + s * 9 * width);
            return sums.run(threaded, request.num_threads, &control, [&](int64_t c, BlockAccumulator& acc) {
                const NeighborView nv = neighbors_of(list, c);
                EntrySink sink(nv, c, width, acc);
                centre(c, rows + c * width, sink);
                sink.finish(request);
            });
        }
        const auto one = [&](int64_t c) {
            const NeighborView nv = neighbors_of(list, c);
            const int64_t row = first + c;
            const int64_t p0 = plan.offsets[static_cast<std::size_t>(row)];
            EntrySink::SparseTarget target{result.pairs.data() + 2 * p0, result.gradients.data() + p0 * 3 * width,
                                           plan.offsets[static_cast<std::size_t>(row) + 1] - p0};
            gradient_detail::write_row_pairs(nv, row, first, target.pairs);
            EntrySink sink(nv, c, width, result.strain.data() + row * 9 * width, target, first);
            centre(c, rows + c * width, sink);
            sink.finish(request);
        };
        if (threaded) {
            parallel_for_static(n, request.num_threads, &control,
                                {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 4,
                                 .dynamic = true},
                                [&](int64_t c, int, int) { one(c); });
            return true;
        }
        for (int64_t c = 0; c < n; ++c) {
            if (control.cancelled()) {
                return false;
            }
            one(c);
        }
        return true;
    };

    gradient_detail::over_structures(batch, control, request, single ? &single_list : nullptr,
                                     [&](const StructureBatch& view, const NeighborList& list, int64_t s,
                                         bool threaded) {
                                         return run_structure(view, list, s, batch.offsets[s], threaded);
                                     });
    if (request.summed) {
        require_finite_gradients(result.gradients.data(), static_cast<int64_t>(result.gradients.size()), request);
        require_finite_gradients(result.strain.data(), static_cast<int64_t>(result.strain.size()), request);
    }
    return result;
}

namespace gradient_detail {

// A pass over structures: each gets its list and its parts of the result.
// rows_per_atom: the summed layout of rows of one atom each, whose family
// writes every value of its atoms' gradients and tests them (the strain is
// still zeroed and tested here).
template <class Structure>
GradientResult structure_pass(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                              bool rows_per_atom, Structure&& structure) {
    GradientResult result;
    const int64_t width = request.width;
    const int64_t n_rows = rows_per_atom ? batch.n_atoms : batch.n_structures;
    allocate_gradient_result(result, batch, request, n_rows, request.summed ? 0 : batch.n_atoms);
    if (!rows_per_atom) {
        zero_result(result.gradients.data(), result.gradients.size(), request.num_threads);
    }
    zero_result(result.strain.data(), result.strain.size(), request.num_threads);
    if (!request.summed) {
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            for (int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
                result.pairs[static_cast<std::size_t>(2 * a)] = s;
                result.pairs[static_cast<std::size_t>(2 * a + 1)] = a;
            }
        }
    }
    const auto run_structure = [&](const StructureBatch& view, const NeighborList& list, int64_t s, bool threaded) {
        const int64_t first = batch.offsets[s];
        return structure(view, list, s, threaded, result.rows.data() + (rows_per_atom ? first : s) * width,
                         result.gradients.data() + first * 3 * width, result.strain.data() + s * 9 * width);
    };
    over_structures(batch, control, request, nullptr, run_structure);
    if (!rows_per_atom) {
        require_finite_gradients(result.gradients.data(), static_cast<int64_t>(result.gradients.size()), request);
    }
    require_finite_gradients(result.strain.data(), static_cast<int64_t>(result.strain.size()), request);
    return result;
}

}  // namespace gradient_detail

// Rows of one structure each (an average over the structure's centres): the
// road of a whole call. The pairs of row s are every atom of structure s,
// ascending, so the sparse layout's gradients (one pair an atom, in atom
// order) and strains (one a row) hold exactly the values of the summed
// layout; only the pairs are added.
//
// structure(view, list, s, threaded, row, gradients, strain) fills row s
// (width values), the gradients of the structure's atoms (n_s x 3 x width)
// and its strain (9 x width), both zero on entry, with the list built with
// shifts at the request's reach. threaded: a batch of one structure, whose
// work may open regions of the request's thread count; otherwise it runs on
// the calling thread and returns false when a cancel cut it short.
template <class Structure>
GradientResult compute_structure_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                               const GradientRequest& request, Structure&& structure) {
    return gradient_detail::structure_pass(batch, control, request, false, structure);
}

// The summed layout of rows of one atom each, for a family that gathers each
// atom's gradient itself (a structure at a time, as above): structure(view,
// list, s, threaded, rows, gradients, strain) fills the structure's rows
// (n_s x width), the sums of its atoms' gradients (n_s x 3 x width) and its
// strain (9 x width, zero on entry). The gradients are not zeroed first: the
// family writes every value of them, and raises the request's non-finite
// error for a value that is not finite, as it writes them (while they are
// still in cache, where a pass over the whole result after the work would
// read them all again). request.summed must be set.
template <class Structure>
GradientResult compute_summed_atom_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                                 const GradientRequest& request, Structure&& structure) {
    return gradient_detail::structure_pass(batch, control, request, true, structure);
}

// The entries of one atom gathered into its gradient and a strain: for each
// entry i in turn (g[i]: 3 x width, component-major, at vector d[i]),
// strain[(3a + b) width + f] += d[i][b] g[i][a width + f], and when
// into_atom[i] is set, atom[a width + f] += g[i][a width + f]; for the
// columns f in [first_column, end_column) (all of them when negative), so
// that columns a family knows to be zero are passed over.
void gather_entries(int64_t width, int64_t count, const double* const* g, const double* const* d,
                    const char* into_atom, double* atom, double* strain, int64_t first_column = -1,
                    int64_t end_column = -1);

}  // namespace zentravolix
