// Sums into shared atoms over the centres of one structure, in a fixed
// order: blocks of consecutive centres, each summed in a partial of its own,
// join the totals in block order, so that the bits of every total do not
// depend on the threads that made the blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/control.hpp"
#include "core/large_pages.hpp"
#include "core/parallel.hpp"
#include "core/uninit_vector.hpp"

namespace zentravolix {

// Centres of one structure whose contributions to shared atoms are summed
// together before they join the totals: a constant, so that the grouping of
// every sum depends on the atom count alone.
inline constexpr int64_t kGradientBlockCentres = 16;

// Rows of at least this many columns poll the cancel flag inside the sums of
// one entry or of one atom (each row of them is then tens of microseconds of
// work, milliseconds at a million columns); narrower rows keep those loops
// free of it.
inline constexpr int64_t kPolledGradientWidth = int64_t{1} << 14;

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

    // The values (doubles) one partial holds at most: `most_atoms` atoms of
    // `width` values, the extra sum and the atoms' slots.
    static long double held_values(int64_t n_atoms, int64_t most_atoms, int64_t width, int64_t extra_width);

private:
    friend class OrderedBlockSums;
    // Room for `most_atoms` atoms is taken at once: grown atom by atom, a
    // wide partial would be copied and held twice over on the way.
    void begin(int64_t n_atoms, int64_t width, int64_t extra_width, int64_t most_atoms);
    // False when a cancel cut the join short (the totals are then partial).
    bool merge_into(double* atom_sums, double* extra_sum, const ComputeControl* control) const;
    // The memory the partial holds, in doubles.
    std::size_t value_count() const { return values_.capacity() + extra_.capacity(); }

    int64_t width_ = 0;
    std::vector<int32_t> slot_of_;   // per atom of the structure, -1 when untouched
    std::vector<int64_t> touched_;   // atoms in the order they were first touched
    // touched x width; a wide partial (rows of a million columns and more)
    // is a mapping of its own, as a result is, cheaper to touch and to give
    // back than ordinary pages.
    LargeVector<double> values_;
    UninitVector<double> extra_;
};

class OrderedBlockSums {
public:
    // `atom_sums` (n_atoms x width) and `extra_sum` (extra_width) hold the
    // totals and must be zero; extra_sum may be null when extra_width is 0.
    // `block_centres`: the centres of a block, a constant of the caller's
    // (a family that sums only a small extra into the blocks, and has long
    // centres, takes fewer a block, so that the pass ends more evenly).
    // `most_block_atoms`: the most atoms one block touches (negative: every
    // atom).
    OrderedBlockSums(int64_t n_centres, int64_t n_atoms, int64_t width, double* atom_sums, int64_t extra_width,
                     double* extra_sum, int64_t block_centres = kGradientBlockCentres, int64_t most_block_atoms = -1);

    int64_t block_count() const { return (n_centres_ + block_centres_ - 1) / block_centres_; }

    // The most values (doubles) the partials of a run hold at once, each of
    // at most `partial_values` (BlockAccumulator::held_values), for
    // `n_blocks` blocks run by `team` threads (1 for a run on the calling
    // thread): the blocks being made, and those that wait for their turn.
    static long double most_held_values(int64_t n_blocks, long double partial_values, int team);

    // body(centre, accumulator) for every centre. Threaded: the blocks are
    // claimed by the call's threads, raising CancelledError after the pass
    // when cancelled; otherwise on the calling thread, returning false when
    // a cancel cut the work short.
    template <class Body>
    bool run(bool threaded, int32_t num_threads, ComputeControl* control, Body&& body) {
        control_ = control;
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
        try {
            acc->begin(n_atoms_, width_, extra_width_, most_block_atoms_);
        } catch (...) {
            abort_with(std::current_exception());
            throw;
        }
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
    // totals; the thread that completes the run joins them, in order. A
    // cancel may cut a join short: the run then ends with CancelledError.
    void finish_block(int64_t b, std::unique_ptr<BlockAccumulator> acc, bool threaded);

    int64_t n_centres_;
    int64_t n_atoms_;
    int64_t width_;
    double* atom_sums_;
    int64_t extra_width_;
    double* extra_sum_;
    int64_t block_centres_;
    int64_t most_block_atoms_;
    const ComputeControl* control_ = nullptr;

    std::mutex mutex_;
    std::condition_variable room_;
    int64_t next_ = 0;        // the next block to join the totals
    // A block other than the next one starts only while the finished
    // partials waiting for their turn, and as many more as blocks are being
    // made (counted at the largest partial yet), stay within kPendingValues,
    // the partials counted by the memory they hold. So the memory is bounded
    // whatever the partials' size, and a thread descheduled in the middle of
    // a block (on a machine shared with other work) does not stop the others
    // until that much has piled up behind it.
    static constexpr std::size_t kPendingValues = std::size_t{8} << 20;  // 64 MiB
    std::size_t pending_values_ = 0;
    std::size_t largest_values_ = 0;
    int64_t running_ = 0;
    bool merging_ = false;
    std::exception_ptr error_;
    std::map<int64_t, std::unique_ptr<BlockAccumulator>> finished_;
    std::vector<std::unique_ptr<BlockAccumulator>> spare_;
};

}  // namespace zentravolix
