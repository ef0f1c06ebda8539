/*
 * Carries a family's per-entry derivatives into the gradient layouts and sums them across threads
 * in a fixed order. For one centre, EntrySink adds each entry's derivative into the centre's
 * strain gradient, kept in thread-local scratch. It also adds the derivative either into the row's
 * sparse pairs, found through a per-atom slot table, or into a BlockAccumulator's per-atom
 * partials. finish then zeroes untouched pairs, writes the strain and tests finiteness.
 * OrderedBlockSums lets threads finish blocks in any order but merges them into the totals
 * strictly in block order, bounding the values that wait to merge.
 */
#include "core/gradients.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/finite.hpp"
#include "core/lanes.hpp"

namespace zentravolix {

namespace {

// Per thread: the strain gradient of the centre being summed, the pair of
// every atom of the structure (sparse layout) and which pairs hold a value.
struct SinkScratch {
    UninitVector<double> strain;
    // Indexed by the list's atom number: a pair index for an atom of the current row, -1
    // otherwise; sparse sinks set it and restore it, so it is all -1 between sinks.
    std::vector<int32_t> slot_of;
    std::vector<char> written;
    std::vector<int32_t> atoms;  // distinct atoms of a row, while they are sorted
};

// thread_local, so each worker keeps its own scratch across centres and calls; the storage only
// grows.
SinkScratch& sink_scratch() {
    thread_local SinkScratch scratch;
    return scratch;
}

template <class T>
T* at_least(std::vector<T>& values, std::size_t n, const T& fill) {
    // Only growth is done, under the gradient-scratch memory refusal; elements already present
    // keep their values, so callers must themselves return them to fill (slot_of to -1).
    if (values.size() < n) {
        holding({"gradient scratch", "values", sizeof(T)}, static_cast<long double>(n),
                [&] { values.resize(n, fill); });
    }
    return values.data();
}

// The distinct atoms of a row, ascending, in the thread's scratch.
const std::vector<int32_t>& distinct_atoms(const NeighborView& view) {
    // Sort and unique give the ascending set, e.g. neighbours 7, 3, 7, 5 give 3, 5, 7; the
    // returned reference is the thread's scratch, overwritten by the next call on that thread.
    std::vector<int32_t>& atoms = sink_scratch().atoms;
    atoms.assign(view.neighbors, view.neighbors + view.count);
    std::sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    return atoms;
}

}  // namespace

void allocate_gradient_result(GradientResult& result, const StructureBatch& batch, const GradientRequest& request,
                              int64_t n_rows, int64_t n_pairs) {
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
    // With the scratch the call's threads will hold beside it.
    const long double total =
        layout + static_cast<long double>(resolve_thread_count(request.num_threads)) * request.scratch_values_per_thread;
    // Rows, layout and every resolved thread's scratch are refused together here, before result is
    // touched.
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
    const int64_t pairs = request.summed ? 0 : held_product(kind, n_pairs, int64_t{2});
    holding(kind, total, [&] {
        result.rows.resize(held_elements<double>(kind, total, rows));
        result.gradients.resize(held_elements<double>(kind, total, gradients));
        result.strain.resize(held_elements<double>(kind, total, strain));
        result.pairs.resize(held_elements<int64_t>(kind, total, pairs));
    });
}

void require_finite_gradients(const double* values, int64_t count, const GradientRequest& request) {
    // A pass over the whole result: on the call's threads, block by block.
    constexpr int64_t kBlock = int64_t{1} << 15;  // values
    const int64_t blocks = (count + kBlock - 1) / kBlock;
    std::atomic<bool> finite{true};
    // No control and raise_on_cancel false: this pass runs to its end.
    parallel_for_static(blocks, request.num_threads, nullptr,
                        RegionOptions{.raise_on_cancel = false, .min_items_per_thread = 4, .dynamic = true},
                        [&](int64_t b, int, int) {
                            const int64_t begin = b * kBlock;
                            if (!row_is_finite(values + begin, std::min(kBlock, count - begin))) {
                                finite.store(false, std::memory_order_relaxed);
                            }
                        });
    if (finite.load()) {
        return;
    }
    // Slow path: infinities always fail, NaNs fail outside the columns marked in nan_columns.
    const bool any_nan_column = !request.nan_columns.empty();
    for (int64_t k = 0; k < count; ++k) {
        const double v = values[k];
        if (std::isinf(v)) {
            throw_invalid(request.non_finite_message);
        }
        if (std::isnan(v) && !(any_nan_column && request.nan_columns[static_cast<std::size_t>(k % request.width)])) {
            throw_invalid(request.non_finite_message);
        }
    }
}

// A row's pair count is its number of distinct atoms, the same set write_row_pairs writes, so
// plan_pairs' offsets agree with the pairs written.
int64_t count_row_atoms(const NeighborView& view) { return static_cast<int64_t>(distinct_atoms(view).size()); }

// ---------------------------------------------------------------------------

double* BlockAccumulator::atom(int64_t a) {
    // The first touch of an atom appends width_ zeros and records the atom in touched_; that
    // append may reallocate values_, so a pointer returned earlier may no longer point into it.
    int32_t& slot = slot_of_[static_cast<std::size_t>(a)];
    if (slot < 0) {
        slot = static_cast<int32_t>(touched_.size());
        touched_.push_back(a);
        const std::size_t begin = values_.size();
        values_.resize(begin + static_cast<std::size_t>(width_));
        std::fill(values_.begin() + static_cast<std::ptrdiff_t>(begin), values_.end(), 0.0);
    }
    return values_.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(width_);
}

void BlockAccumulator::begin(int64_t n_atoms, int64_t width, int64_t extra_width) {
    width_ = width;
    // slot_of_ is rebuilt only when the atom count changes; otherwise it must already be all -1,
    // which finish_block restores for every touched atom after merging.
    if (slot_of_.size() != static_cast<std::size_t>(n_atoms)) {
        slot_of_.assign(static_cast<std::size_t>(n_atoms), -1);
    }
    touched_.clear();
    values_.clear();
    extra_.resize(static_cast<std::size_t>(extra_width));
    std::fill(extra_.begin(), extra_.end(), 0.0);
}

void BlockAccumulator::merge_into(double* atom_sums, double* extra_sum) const {
    const auto w = static_cast<std::size_t>(width_);
    // Only touched atoms are visited: each partial is added into atom_sums at its atom's row, and
    // the extra values into extra_sum.
    for (std::size_t s = 0; s < touched_.size(); ++s) {
        double* __restrict dst = atom_sums + static_cast<std::size_t>(touched_[s]) * w;
        const double* __restrict src = values_.data() + s * w;
        for (std::size_t f = 0; f < w; ++f) {
            dst[f] += src[f];
        }
    }
    for (std::size_t f = 0; f < extra_.size(); ++f) {
        extra_sum[f] += extra_[f];
    }
}

// block_centres below 1 is raised to 1.
OrderedBlockSums::OrderedBlockSums(int64_t n_centres, int64_t n_atoms, int64_t width, double* atom_sums,
                                   int64_t extra_width, double* extra_sum, int64_t block_centres)
    : n_centres_(n_centres),
      n_atoms_(n_atoms),
      width_(width),
      atom_sums_(atom_sums),
      extra_width_(extra_width),
      extra_sum_(extra_sum),
      block_centres_(std::max<int64_t>(1, block_centres)) {}

void OrderedBlockSums::wait_for_room(int64_t b, const ComputeControl* control) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The block that joins next is never held up, so the wait always ends:
    // every earlier block was claimed before this one, by a thread that
    // finishes it or fails (and then records its error here). A cancel may
    // leave an earlier block unclaimed; the flag is polled for it.
    const auto held = [&] {
        // An estimate of the values held: those already waiting to merge plus, for each running
        // block, the largest block seen so far.
        return pending_values_ + static_cast<std::size_t>(running_) * largest_values_;
    };
    // Block next_ is let through at once; others wait while the estimate is at or above
    // kPendingValues, waking at least every millisecond to poll the cancel flag, and an error
    // recorded by abort_with ends the wait.
    while (b != next_ && held() >= kPendingValues && !error_) {
        room_.wait_for(lock, std::chrono::milliseconds(1));
        if (is_cancelled(control)) {
            lock.unlock();
            raise_cancelled_error();
        }
    }
    if (error_) {
        std::rethrow_exception(error_);
    }
    // Counted as running until finish_block is called with threaded set.
    ++running_;
}

std::unique_ptr<BlockAccumulator> OrderedBlockSums::take_accumulator() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A spare accumulator comes from finish_block with its slot_of_ already reset to -1; a new
        // one is made outside the lock.
        if (!spare_.empty()) {
            std::unique_ptr<BlockAccumulator> acc = std::move(spare_.back());
            spare_.pop_back();
            return acc;
        }
    }
    return std::make_unique<BlockAccumulator>();
}

void OrderedBlockSums::abort_with(std::exception_ptr error) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Only the first error is kept; waiters are woken so that they rethrow it instead of
        // waiting for a block that will not come.
        if (!error_) {
            error_ = std::move(error);
        }
    }
    room_.notify_all();
}

void OrderedBlockSums::finish_block(int64_t b, std::unique_ptr<BlockAccumulator> acc, bool threaded) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The block's values count as pending until merged; largest_values_ feeds the estimate in
        // wait_for_room.
        pending_values_ += acc->value_count();
        largest_values_ = std::max(largest_values_, acc->value_count());
        if (threaded) {
            --running_;
        }
        finished_.emplace(b, std::move(acc));
        // merging_ lets one thread merge at a time; a block finished meanwhile is left in
        // finished_ for it.
        if (merging_) {
            return;  // the thread joining the blocks before it takes this one too
        }
        merging_ = true;
    }
    // Blocks merge strictly as next_, next_ + 1, ..., outside the lock, so the order of the
    // totals' sums does not depend on which thread finished first. Example: blocks 2 and 0 are
    // done, next_ = 0: block 0 merges, block 1 is missing, the loop stops; the thread that
    // finishes 1 then merges 1 and 2.
    for (;;) {
        std::unique_ptr<BlockAccumulator> next;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = finished_.find(next_);
            if (it == finished_.end() || error_) {
                merging_ = false;
                return;
            }
            next = std::move(it->second);
            finished_.erase(it);
            pending_values_ -= next->value_count();
        }
        next->merge_into(atom_sums_, extra_sum_);
        // Slots are reset before the accumulator goes to spare_, keeping slot_of_ all -1 for its
        // next begin.
        for (int64_t a : next->touched_) {
            next->slot_of_[static_cast<std::size_t>(a)] = -1;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++next_;
            spare_.push_back(std::move(next));
        }
        // Waiters in wait_for_room may now pass: pending values dropped and next_ advanced.
        room_.notify_all();
    }
}

// ---------------------------------------------------------------------------

namespace {

// Every sink starts from 9 x width zeros in the same per-thread storage, so a second sink on a
// thread overwrites the first's strain; one sink must finish before the next is made.
double* zeroed_strain(int64_t width) {
    SinkScratch& scratch = sink_scratch();
    const auto w9 = static_cast<std::size_t>(9 * width);
    if (scratch.strain.size() < w9) {
        holding({"gradient scratch", "values", 8.0}, static_cast<long double>(w9), [&] { scratch.strain.resize(w9); });
    }
    std::fill(scratch.strain.data(), scratch.strain.data() + w9, 0.0);
    return scratch.strain.data();
}

}  // namespace

EntrySink::EntrySink(const NeighborView& view, int64_t centre, int64_t width, double* strain,
                     const SparseTarget& sparse, int64_t atom_base)
    : view_(view),
      centre_(centre),
      width_(width),
      strain_out_(strain),
      sparse_(sparse),
      atom_base_(atom_base),
      strain_(zeroed_strain(width)) {
    SinkScratch& scratch = sink_scratch();
    // Atoms are numbered as in the list; the pairs hold batch numbers.
    int64_t most = centre;
    // The table must reach the centre and every pair atom, converted back from batch numbers to
    // the list's by subtracting atom_base.
    for (int64_t p = 0; p < sparse_.count; ++p) {
        most = std::max(most, sparse_.pairs[2 * p + 1] - atom_base);
    }
    slot_of_ = at_least(scratch.slot_of, static_cast<std::size_t>(most) + 1, int32_t{-1});
    written_ = at_least(scratch.written, static_cast<std::size_t>(sparse_.count), char{0});
    // Each pair's atom points at its index, and written_ is cleared for this row's pairs only.
    for (int64_t p = 0; p < sparse_.count; ++p) {
        slot_of_[sparse_.pairs[2 * p + 1] - atom_base] = static_cast<int32_t>(p);
        written_[p] = 0;
    }
    // The row's pairs must include the centre's; its index is kept for the minus-sum of the other
    // entries.
    centre_slot_ = slot_of_[centre];
}

EntrySink::EntrySink(const NeighborView& view, int64_t centre, int64_t width, BlockAccumulator& block)
    : view_(view), centre_(centre), width_(width), strain_out_(nullptr), block_(&block), strain_(zeroed_strain(width)) {}

EntrySink::~EntrySink() {
    if (slot_of_ != nullptr) {
        // Only the atoms this row set are reset, which leaves the thread's table all -1 without
        // clearing it in full.
        for (int64_t p = 0; p < sparse_.count; ++p) {
            slot_of_[sparse_.pairs[2 * p + 1] - atom_base_] = -1;
        }
    }
}

void EntrySink::add_to_pair(int32_t p, const double* g) {
    const auto n = static_cast<std::size_t>(3 * width_);
    double* __restrict to_atom = sparse_.gradients + static_cast<std::size_t>(p) * n;
    // Every value written is tested on the way (as row_is_finite does): a
    // sum that is not finite stays so, so the pairs need no second pass
    // when none was seen.
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    constexpr uint64_t kExponentUnit = uint64_t{1} << 52;
    uint64_t carries = 0;
    // keep stores each value and ORs in its exponent-plus-one-unit test, so bit 63 of carries ends
    // set when any stored value is infinite or NaN.
    const auto keep = [&](std::size_t k, double v) {
        to_atom[k] = v;
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        carries |= (bits & kExponent) + kExponentUnit;
    };
    // A written pair accumulates; a fresh one takes g by copy, so its old contents are never read.
    if (written_[p] != 0) {
        for (std::size_t k = 0; k < n; ++k) {
            keep(k, to_atom[k] + g[k]);
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            keep(k, g[k]);
        }
        written_[p] = 1;
    }
    pair_carries_ |= carries;
}

void EntrySink::add_entry(int64_t e, const double* g) {
    // Skipped before any sum, so this entry adds to neither the strain nor a pair.
    if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
        return;
    }
    const auto w = static_cast<std::size_t>(width_);
    const double* d = view_.vectors + 3 * e;
    // Strain component (a, b) gains vector_e[b] times row a of g, for every entry, the centre's
    // images included; e.g. vector (1, 0, 2) adds g_a to (a, 0), nothing to (a, 1) and 2 g_a to
    // (a, 2).
    for (std::size_t a = 0; a < 3; ++a) {
        const double* __restrict ga = g + a * w;
        for (std::size_t b = 0; b < 3; ++b) {
            double* __restrict s = strain_ + (3 * a + b) * w;
            const double db = d[b];
            for (std::size_t f = 0; f < w; ++f) {
                s[f] += db * ga[f];
            }
        }
    }
    const int64_t atom = view_.neighbors[e];
    if (atom == centre_) {
        return;  // an image of the centre moves with it
    }
    const std::size_t n = 3 * w;
    // Block mode: g is added to the neighbour's partial and then subtracted from the centre's,
    // whose pointer is taken only after the neighbour's is done with.
    if (block_ != nullptr) {
        double* __restrict to_atom = block_->atom(atom);
        for (std::size_t k = 0; k < n; ++k) {
            to_atom[k] += g[k];
        }
        double* __restrict to_centre = block_->atom(centre_);
        for (std::size_t k = 0; k < n; ++k) {
            to_centre[k] -= g[k];
        }
        return;
    }
    // Sparse mode: the neighbour's pair goes through add_to_pair, which tests each value; the
    // centre's pair is written here and tested in finish.
    add_to_pair(slot_of_[atom], g);
    double* __restrict to_centre = sparse_.gradients + static_cast<std::size_t>(centre_slot_) * n;
    if (written_[centre_slot_] != 0) {
        for (std::size_t k = 0; k < n; ++k) {
            to_centre[k] -= g[k];
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            to_centre[k] = -g[k];
        }
        written_[centre_slot_] = 1;
    }
}

namespace {

// The block-mode sums of add_entries over columns [f0, f1): the strain and
// the centre's partial are carried in lanes across the entries, each entry's
// atom partial is added to in place. Each value takes the operations of
// add_entry, entry after entry.
template <class Lanes>
[[gnu::always_inline]] inline void entry_run(std::size_t f0, std::size_t f1, std::size_t w, int64_t count,
                                             const double* const* g, const double* const* d, double* const* to_atom,
                                             double* strain, double* to_centre) {
    // W is the number of doubles one Lanes holds.
    constexpr std::size_t W = sizeof(Lanes) / sizeof(double);
    std::size_t f = f0;
    // Full lane groups: the nine strain and three centre components are loaded once, summed over
    // every entry in registers and stored once, while neighbour partials are updated in memory;
    // with w = 10 and W = 4, columns 0 to 7 go here and 8 to 9 go to the tail.
    for (; f + W <= f1; f += W) {
        Lanes s[9];
        Lanes c[3]{};
        for (std::size_t k = 0; k < 9; ++k) {
            std::memcpy(&s[k], strain + k * w + f, sizeof(Lanes));
        }
        // to_centre is null only when no entry belongs to another atom; then every to_atom is null
        // too and c is never stored.
        if (to_centre != nullptr) {
            for (std::size_t a = 0; a < 3; ++a) {
                std::memcpy(&c[a], to_centre + a * w + f, sizeof(Lanes));
            }
        }
        for (int64_t i = 0; i < count; ++i) {
            Lanes ga[3];
            for (std::size_t a = 0; a < 3; ++a) {
                std::memcpy(&ga[a], g[i] + a * w + f, sizeof(Lanes));
            }
            for (std::size_t a = 0; a < 3; ++a) {
                for (std::size_t b = 0; b < 3; ++b) {
                    s[3 * a + b] += d[i][b] * ga[a];
                }
            }
            if (to_atom[i] != nullptr) {
                for (std::size_t a = 0; a < 3; ++a) {
                    Lanes t;
                    std::memcpy(&t, to_atom[i] + a * w + f, sizeof(Lanes));
                    t += ga[a];
                    std::memcpy(to_atom[i] + a * w + f, &t, sizeof(Lanes));
                    c[a] -= ga[a];
                }
            }
        }
        for (std::size_t k = 0; k < 9; ++k) {
            std::memcpy(strain + k * w + f, &s[k], sizeof(Lanes));
        }
        if (to_centre != nullptr) {
            for (std::size_t a = 0; a < 3; ++a) {
                std::memcpy(to_centre + a * w + f, &c[a], sizeof(Lanes));
            }
        }
    }
    // Leftover columns, with the same operations per column in the same entry order.
    for (; f < f1; ++f) {
        for (int64_t i = 0; i < count; ++i) {
            for (std::size_t a = 0; a < 3; ++a) {
                const double ga = g[i][a * w + f];
                for (std::size_t b = 0; b < 3; ++b) {
                    strain[(3 * a + b) * w + f] += d[i][b] * ga;
                }
                if (to_atom[i] != nullptr) {
                    to_atom[i][a * w + f] += ga;
                    to_centre[a * w + f] -= ga;
                }
            }
        }
    }
}

// Built for AVX2 so Lanes4 arithmetic is four wide; add_entries picks it only when
// have_four_lanes() is true.
__attribute__((target("avx2"))) void entry_run_avx2(std::size_t w, int64_t count, const double* const* g,
                                                    const double* const* d, double* const* to_atom, double* strain,
                                                    double* to_centre) {
    entry_run<Lanes4>(0, w, w, count, g, d, to_atom, strain, to_centre);
}

void entry_run_baseline(std::size_t w, int64_t count, const double* const* g, const double* const* d,
                        double* const* to_atom, double* strain, double* to_centre) {
    entry_run<Lanes2>(0, w, w, count, g, d, to_atom, strain, to_centre);
}

template <class Lanes>
[[gnu::always_inline]] inline void load_lanes(Lanes& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class Lanes>
[[gnu::always_inline]] inline void store_lanes(double* p, const Lanes& v) {
    std::memcpy(p, &v, sizeof v);
}

// Columns [f0, f1) of rows of w values; column f of entry i's row a is
// g[i][a gs + f - gf].
template <class Lanes, bool Negate>
[[gnu::always_inline]] inline void gather_run(std::size_t w, std::size_t f0, std::size_t f1, std::size_t gs,
                                              std::size_t gf, int64_t count, const double* const* g_in,
                                              const double* const* d, const char* into_atom, double* atom,
                                              double* strain) {
    constexpr std::size_t W = sizeof(Lanes) / sizeof(double);
    // gs is the stride between an entry's three rows and gf the column its storage starts at, so
    // storage of only some columns can be read; every caller shown passes gs = w and gf = 0.
    const auto at = [&](int64_t i, std::size_t a, std::size_t f) { return g_in[i] + a * gs + (f - gf); };
    std::size_t f = f0;
    for (; f + W <= f1; f += W) {
        double* s = strain + f;
        // Named lanes, not arrays of them: the copies then stay in registers.
        Lanes s0, s1, s2, s3, s4, s5, s6, s7, s8;
        load_lanes(s0, s);
        load_lanes(s1, s + w);
        load_lanes(s2, s + 2 * w);
        load_lanes(s3, s + 3 * w);
        load_lanes(s4, s + 4 * w);
        load_lanes(s5, s + 5 * w);
        load_lanes(s6, s + 6 * w);
        load_lanes(s7, s + 7 * w);
        load_lanes(s8, s + 8 * w);
        // Per entry, strain component (a, b) gains d[b] times row a of g, as in add_entry.
        for (int64_t i = 0; i < count; ++i) {
            const double* gi = at(i, 0, f);
            const double* di = d[i];
            const double d0 = di[0], d1 = di[1], d2 = di[2];
            Lanes g0, g1, g2;
            load_lanes(g0, gi);
            s0 += d0 * g0;
            s1 += d1 * g0;
            s2 += d2 * g0;
            load_lanes(g1, at(i, 1, f));
            s3 += d0 * g1;
            s4 += d1 * g1;
            s5 += d2 * g1;
            load_lanes(g2, at(i, 2, f));
            s6 += d0 * g2;
            s7 += d1 * g2;
            s8 += d2 * g2;
        }
        store_lanes(s, s0);
        store_lanes(s + w, s1);
        store_lanes(s + 2 * w, s2);
        store_lanes(s + 3 * w, s3);
        store_lanes(s + 4 * w, s4);
        store_lanes(s + 5 * w, s5);
        store_lanes(s + 6 * w, s6);
        store_lanes(s + 7 * w, s7);
        store_lanes(s + 8 * w, s8);
        // Then, row by row, the atom's partial adds (or with Negate subtracts) the rows of the
        // entries marked in into_atom; nothing is done when atom is null.
        for (std::size_t a = 0; a < 3 && atom != nullptr; ++a) {
            Lanes c;
            load_lanes(c, atom + a * w + f);
            for (int64_t i = 0; i < count; ++i) {
                if (into_atom[i] != 0) {
                    Lanes v;
                    load_lanes(v, at(i, a, f));
                    if constexpr (Negate) {
                        c -= v;
                    } else {
                        c += v;
                    }
                }
            }
            store_lanes(atom + a * w + f, c);
        }
    }
    // Leftover columns one at a time, the same sums in the same entry order.
    for (; f < f1; ++f) {
        for (int64_t i = 0; i < count; ++i) {
            for (std::size_t a = 0; a < 3; ++a) {
                const double ga = *at(i, a, f);
                for (std::size_t b = 0; b < 3; ++b) {
                    strain[(3 * a + b) * w + f] += d[i][b] * ga;
                }
                if (into_atom[i] != 0 && atom != nullptr) {
                    if constexpr (Negate) {
                        atom[a * w + f] -= ga;
                    } else {
                        atom[a * w + f] += ga;
                    }
                }
            }
        }
    }
}

template <bool Negate>
__attribute__((target("avx2"))) void gather_run_avx2(std::size_t w, std::size_t f0, std::size_t f1, std::size_t gs,
                                                     std::size_t gf, int64_t count, const double* const* g,
                                                     const double* const* d, const char* into_atom, double* atom,
                                                     double* strain) {
    gather_run<Lanes4, Negate>(w, f0, f1, gs, gf, count, g, d, into_atom, atom, strain);
}

template <bool Negate>
void gather_run_baseline(std::size_t w, std::size_t f0, std::size_t f1, std::size_t gs, std::size_t gf,
                         int64_t count, const double* const* g, const double* const* d, const char* into_atom,
                         double* atom, double* strain) {
    gather_run<Lanes2, Negate>(w, f0, f1, gs, gf, count, g, d, into_atom, atom, strain);
}

template <bool Negate>
void gather(std::size_t w, std::size_t f0, std::size_t f1, std::size_t gs, std::size_t gf, int64_t count,
            const double* const* g, const double* const* d, const char* into_atom, double* atom, double* strain) {
    (have_four_lanes() ? gather_run_avx2<Negate> : gather_run_baseline<Negate>)(w, f0, f1, gs, gf, count, g, d,
                                                                              into_atom, atom, strain);
}

}  // namespace

void gather_entries(int64_t width, int64_t count, const double* const* g, const double* const* d,
                    const char* into_atom, double* atom, double* strain, int64_t first_column, int64_t end_column) {
    const auto w = static_cast<std::size_t>(width);
    // A negative bound means the row's edge: first_column < 0 starts at 0 and end_column < 0 ends
    // at width; marked entries are added into atom, not subtracted.
    const std::size_t f0 = first_column < 0 ? 0 : static_cast<std::size_t>(first_column);
    const std::size_t f1 = end_column < 0 ? w : static_cast<std::size_t>(end_column);
    gather<false>(w, f0, f1, w, 0, count, g, d, into_atom, atom, strain);
}

void EntrySink::add_entries(const int64_t* entries, int64_t count, const double* g) {
    const auto w = static_cast<std::size_t>(width_);
    // More entries than the fixed arrays hold are handled with one add_entry call each.
    if (count > kMostHeldEntries) {
        for (int64_t i = 0; i < count; ++i) {
            add_entry(entries[i], g + static_cast<std::size_t>(i) * 3 * w);
        }
        return;
    }
    if (block_ == nullptr) {
        // Each pair slot takes its first value by a copy; the strain and the
        // centre's slot (minus the sum) take the entries in registers.
        const std::size_t n3 = 3 * w;
        const double* gs[kMostHeldEntries];
        const double* ds[kMostHeldEntries];
        char into[kMostHeldEntries];
        int64_t n = 0;
        bool others = false;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t e = entries[i];
            if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
                continue;
            }
            const double* ge = g + static_cast<std::size_t>(i) * n3;
            const int64_t atom = view_.neighbors[e];
            gs[n] = ge;
            ds[n] = view_.vectors + 3 * e;
            // into marks entries of other atoms, whose derivative is subtracted from the centre's
            // pair; images of the centre still go into the strain.
            into[n] = atom != centre_ ? 1 : 0;
            ++n;
            if (atom == centre_) {
                continue;
            }
            others = true;
            add_to_pair(slot_of_[atom], ge);
        }
        double* to_centre = sparse_.gradients + static_cast<std::size_t>(centre_slot_) * n3;
        // A centre pair not yet written is zeroed so the gather can subtract into it; when every
        // entry is an image of the centre, the centre's pair is left alone and only the strain is
        // summed.
        if (others && written_[centre_slot_] == 0) {
            std::fill(to_centre, to_centre + n3, 0.0);
            written_[centre_slot_] = 1;
        }
        gather<true>(w, 0, w, w, 0, n, gs, ds, into, others ? to_centre : nullptr, strain_);
        return;
    }
    // Every partial is made before any pointer to one is taken (a new one
    // may move the others).
    const double* gs[kMostHeldEntries];
    const double* ds[kMostHeldEntries];
    double* to_atom[kMostHeldEntries];
    int64_t n = 0;
    bool others = false;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t e = entries[i];
        if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
            continue;
        }
        const int64_t atom = view_.neighbors[e];
        if (atom != centre_) {
            // First pass: only creates the partials, so that later creation cannot move them.
            block_->atom(atom);
            others = true;
        }
        gs[n] = g + static_cast<std::size_t>(i) * 3 * w;
        ds[n] = view_.vectors + 3 * e;
        to_atom[n] = nullptr;
        ++n;
    }
    // The centre's partial is made last; no partial is created after it, so the pointers taken
    // below stay valid.
    double* to_centre = others ? block_->atom(centre_) : nullptr;
    // The second pass repeats the first's skips, so k indexes the same entries as n did.
    for (int64_t i = 0, k = 0; i < count; ++i) {
        const int64_t e = entries[i];
        if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
            continue;
        }
        const int64_t atom = view_.neighbors[e];
        if (atom != centre_) {
            to_atom[k] = block_->atom(atom);
        }
        ++k;
    }
    (have_four_lanes() ? entry_run_avx2 : entry_run_baseline)(w, n, gs, ds, to_atom, strain_, to_centre);
}

void EntrySink::add_pair_entries(const int64_t* entries, int64_t count, const double* g) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
    for (int64_t i = 0; i < count; ++i) {
        // No self-image test: any entry of the centre's atom is skipped, since the family sets the
        // centre's pair and the strain itself.
        const int64_t atom = view_.neighbors[entries[i]];
        if (atom != centre_) {
            add_to_pair(slot_of_[atom], g + static_cast<std::size_t>(i) * n3);
        }
    }
}

void EntrySink::set_centre_and_strain(const double* centre, const double* strain) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
    // The centre's pair and the whole 9 x width strain are overwritten outright, and the centre is
    // marked written so finish does not zero it.
    std::memcpy(sparse_.gradients + static_cast<std::size_t>(centre_slot_) * n3, centre, n3 * sizeof(double));
    written_[centre_slot_] = 1;
    std::memcpy(strain_, strain, 3 * n3 * sizeof(double));
}

double* EntrySink::fresh_pair(int64_t e) {
    const int64_t atom = view_.neighbors[e];
    if (atom == centre_) {
        return nullptr;
    }
    const int32_t p = slot_of_[atom];
    // The pair is marked written before it is returned, so finish will not zero it and a later
    // add_to_pair adds to the values the family writes; the family must fill all 3 x width of
    // them.
    if (written_[p] != 0) {
        return nullptr;
    }
    written_[p] = 1;
    return sparse_.gradients + static_cast<std::size_t>(p) * static_cast<std::size_t>(3 * width_);
}

void EntrySink::wrote_pair(const double* values) {
    // Sets the carry bit by hand for a pair that is not finite, sending finish to the full test as
    // add_to_pair's own test would.
    if (!row_is_finite(values, 3 * width_)) {
        pair_carries_ |= uint64_t{1} << 63;
    }
}

void EntrySink::finish(const GradientRequest& request) {
    const auto w9 = static_cast<std::size_t>(9 * width_);
    // Block mode: only the strain is added to the block's extra sum; the atom partials stay in the
    // block until it is merged.
    if (block_ != nullptr) {
        double* __restrict extra = block_->extra();
        for (std::size_t k = 0; k < w9; ++k) {
            extra[k] += strain_[k];
        }
        return;
    }
    const auto n = static_cast<std::size_t>(3 * width_);
    // Pairs that nothing reached are zeroed here rather than when the sink was made.
    for (int64_t p = 0; p < sparse_.count; ++p) {
        if (written_[p] == 0) {
            std::fill(sparse_.gradients + static_cast<std::size_t>(p) * n,
                      sparse_.gradients + static_cast<std::size_t>(p + 1) * n, 0.0);
        }
    }
    std::memcpy(strain_out_, strain_, w9 * sizeof(double));
    // The pairs that add_to_pair wrote were tested as they were written;
    // the centre's is tested here. A value that is not finite sends every
    // pair to the full test (which knows the columns whose NaN is allowed).
    constexpr uint64_t kCarry = uint64_t{1} << 63;
    const double* centre = sparse_.gradients + static_cast<std::size_t>(centre_slot_) * n;
    // The full test runs only when some stored value or the centre's pair is not finite; it then
    // refuses infinities and any NaN outside the allowed columns.
    if ((pair_carries_ & kCarry) != 0 || !row_is_finite(centre, 3 * width_)) {
        require_finite_gradients(sparse_.gradients, sparse_.count * 3 * width_, request);
    }
    // The strain was summed in scratch with no test on the way, so it is checked here in full.
    require_finite_gradients(strain_out_, 9 * width_, request);
}

// ---------------------------------------------------------------------------

namespace gradient_detail {

PairPlan plan_pairs(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                    const NeighborList* single_list) {
    PairPlan plan;
    // offsets has n_atoms + 1 entries; counts writes from index 1 so that the running sum below
    // leaves offsets[r] as row r's first pair.
    holding({"gradient pair offsets", "rows", 8.0}, static_cast<long double>(batch.n_atoms) + 1.0L,
            [&] { plan.offsets.assign(static_cast<std::size_t>(batch.n_atoms) + 1, 0); });
    int64_t* counts = plan.offsets.data() + 1;
    // One list: the rows are spread over the atoms directly.
    if (single_list != nullptr) {
        parallel_for_static(batch.n_atoms, request.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 256,
                             .dynamic = true},
                            [&](int64_t i, int, int) { counts[i] = count_row_atoms(neighbors_of(*single_list, i)); });
    } else {
        // Otherwise each task builds one structure's list; the minimum share keeps about 64 atoms
        // per thread, e.g. 100 structures of 200 atoms in all give 64 * 100 / 200 = 32 structures,
        // and 10 structures of 1000 atoms give 0, raised to 1.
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
    // Running sum: counts 3, 2, 4 give offsets 0, 3, 5, 9.
    for (std::size_t r = 1; r < plan.offsets.size(); ++r) {
        // The total is at most the entries of the lists, which were held.
        plan.offsets[r] += plan.offsets[r - 1];
    }
    return plan;
}

void write_row_pairs(const NeighborView& view, int64_t row_index, int64_t atom_base, int64_t* pairs) {
    // One [row_index, atom_base + atom] pair per distinct atom, ascending; pairs must have room
    // for count_row_atoms(view) of them.
    const std::vector<int32_t>& atoms = distinct_atoms(view);
    for (std::size_t p = 0; p < atoms.size(); ++p) {
        pairs[2 * p] = row_index;
        pairs[2 * p + 1] = atom_base + atoms[p];
    }
}

}  // namespace gradient_detail

}  // namespace zentravolix
