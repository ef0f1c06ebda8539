#include "core/gradients.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/finite.hpp"

namespace zentravolix {

namespace {

// Per thread: the strain gradient of the centre being summed, the pair of
// every atom of the structure (sparse layout) and which pairs hold a value.
struct SinkScratch {
    UninitVector<double> strain;
    std::vector<int32_t> slot_of;
    std::vector<char> written;
    std::vector<int32_t> atoms;  // distinct atoms of a row, while they are sorted
};

SinkScratch& sink_scratch() {
    thread_local SinkScratch scratch;
    return scratch;
}

template <class T>
T* at_least(std::vector<T>& values, std::size_t n, const T& fill) {
    if (values.size() < n) {
        holding({"gradient scratch", "values", sizeof(T)}, static_cast<long double>(n),
                [&] { values.resize(n, fill); });
    }
    return values.data();
}

// The distinct atoms of a row, ascending, in the thread's scratch.
const std::vector<int32_t>& distinct_atoms(const NeighborView& view) {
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
    const long double total = request.summed ? R * F + 3.0L * A * F + 9.0L * S * F
                                             : R * F + 2.0L * P + 3.0L * P * F + 9.0L * R * F;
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

int64_t count_row_atoms(const NeighborView& view) { return static_cast<int64_t>(distinct_atoms(view).size()); }

// ---------------------------------------------------------------------------

double* BlockAccumulator::atom(int64_t a) {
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
        return pending_values_ + static_cast<std::size_t>(running_) * largest_values_;
    };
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
    ++running_;
}

std::unique_ptr<BlockAccumulator> OrderedBlockSums::take_accumulator() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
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
        if (!error_) {
            error_ = std::move(error);
        }
    }
    room_.notify_all();
}

void OrderedBlockSums::finish_block(int64_t b, std::unique_ptr<BlockAccumulator> acc, bool threaded) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_values_ += acc->value_count();
        largest_values_ = std::max(largest_values_, acc->value_count());
        if (threaded) {
            --running_;
        }
        finished_.emplace(b, std::move(acc));
        if (merging_) {
            return;  // the thread joining the blocks before it takes this one too
        }
        merging_ = true;
    }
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
        for (int64_t a : next->touched_) {
            next->slot_of_[static_cast<std::size_t>(a)] = -1;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++next_;
            spare_.push_back(std::move(next));
        }
        room_.notify_all();
    }
}

// ---------------------------------------------------------------------------

namespace {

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
    for (int64_t p = 0; p < sparse_.count; ++p) {
        most = std::max(most, sparse_.pairs[2 * p + 1] - atom_base);
    }
    slot_of_ = at_least(scratch.slot_of, static_cast<std::size_t>(most) + 1, int32_t{-1});
    written_ = at_least(scratch.written, static_cast<std::size_t>(sparse_.count), char{0});
    for (int64_t p = 0; p < sparse_.count; ++p) {
        slot_of_[sparse_.pairs[2 * p + 1] - atom_base] = static_cast<int32_t>(p);
        written_[p] = 0;
    }
    centre_slot_ = slot_of_[centre];
}

EntrySink::EntrySink(const NeighborView& view, int64_t centre, int64_t width, BlockAccumulator& block)
    : view_(view), centre_(centre), width_(width), strain_out_(nullptr), block_(&block), strain_(zeroed_strain(width)) {}

EntrySink::~EntrySink() {
    if (slot_of_ != nullptr) {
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
    const auto keep = [&](std::size_t k, double v) {
        to_atom[k] = v;
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        carries |= (bits & kExponent) + kExponentUnit;
    };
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
    if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
        return;
    }
    const auto w = static_cast<std::size_t>(width_);
    const double* d = view_.vectors + 3 * e;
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

void EntrySink::add_pair_entries(const int64_t* entries, int64_t count, const double* g) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t atom = view_.neighbors[entries[i]];
        if (atom != centre_) {
            add_to_pair(slot_of_[atom], g + static_cast<std::size_t>(i) * n3);
        }
    }
}

void EntrySink::set_centre_and_strain(const double* centre, const double* strain) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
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
    if (written_[p] != 0) {
        return nullptr;
    }
    written_[p] = 1;
    return sparse_.gradients + static_cast<std::size_t>(p) * static_cast<std::size_t>(3 * width_);
}

void EntrySink::wrote_pair(const double* values) {
    if (!row_is_finite(values, 3 * width_)) {
        pair_carries_ |= uint64_t{1} << 63;
    }
}

void EntrySink::finish(const GradientRequest& request) {
    const auto w9 = static_cast<std::size_t>(9 * width_);
    if (block_ != nullptr) {
        double* __restrict extra = block_->extra();
        for (std::size_t k = 0; k < w9; ++k) {
            extra[k] += strain_[k];
        }
        return;
    }
    const auto n = static_cast<std::size_t>(3 * width_);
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
    if ((pair_carries_ & kCarry) != 0 || !row_is_finite(centre, 3 * width_)) {
        require_finite_gradients(sparse_.gradients, sparse_.count * 3 * width_, request);
    }
    require_finite_gradients(strain_out_, 9 * width_, request);
}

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
