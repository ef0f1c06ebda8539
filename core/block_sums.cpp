#include "core/block_sums.hpp"

#include <algorithm>
#include <chrono>

#include "core/checked.hpp"

namespace zentravolix {

namespace {

constexpr HeldKind kPartials{"gradient block sums", "values", 8.0};

}  // namespace

long double BlockAccumulator::held_values(int64_t n_atoms, int64_t most_atoms, int64_t width, int64_t extra_width) {
    const auto most = static_cast<long double>(std::clamp<int64_t>(most_atoms, 0, n_atoms));
    return most * (static_cast<long double>(width) + 1.0L) + static_cast<long double>(extra_width) +
           0.5L * static_cast<long double>(n_atoms);
}

double* BlockAccumulator::atom(int64_t a) {
    int32_t& slot = slot_of_[static_cast<std::size_t>(a)];
    if (slot < 0) {
        const std::size_t begin = values_.size();
        holding(kPartials, static_cast<long double>(begin) + static_cast<long double>(width_), [&] {
            touched_.push_back(a);
            values_.resize(begin + static_cast<std::size_t>(width_));
        });
        slot = static_cast<int32_t>(touched_.size() - 1);
        std::fill(values_.begin() + static_cast<std::ptrdiff_t>(begin), values_.end(), 0.0);
    }
    return values_.data() + static_cast<std::size_t>(slot) * static_cast<std::size_t>(width_);
}

void BlockAccumulator::begin(int64_t n_atoms, int64_t width, int64_t extra_width, int64_t most_atoms) {
    width_ = width;
    const auto most =
        static_cast<std::size_t>(std::clamp<int64_t>(most_atoms < 0 ? n_atoms : most_atoms, 0, n_atoms));
    holding(kPartials, held_values(n_atoms, static_cast<int64_t>(most), width, extra_width), [&] {
        if (slot_of_.size() != static_cast<std::size_t>(n_atoms)) {
            slot_of_.assign(static_cast<std::size_t>(n_atoms), -1);
        }
        touched_.reserve(most);
        values_.reserve(most * static_cast<std::size_t>(width));
        extra_.resize(static_cast<std::size_t>(extra_width));
    });
    touched_.clear();
    values_.clear();
    std::fill(extra_.begin(), extra_.end(), 0.0);
}

bool BlockAccumulator::merge_into(double* atom_sums, double* extra_sum, const ComputeControl* control) const {
    // The flag is polled between the atoms of wide rows only.
    if (width_ < kPolledGradientWidth) {
        control = nullptr;
    }
    const auto w = static_cast<std::size_t>(width_);
    for (std::size_t s = 0; s < touched_.size(); ++s) {
        if (control != nullptr && control->cancelled()) [[unlikely]] {
            return false;
        }
        double* __restrict dst = atom_sums + static_cast<std::size_t>(touched_[s]) * w;
        const double* __restrict src = values_.data() + s * w;
        for (std::size_t f = 0; f < w; ++f) {
            dst[f] += src[f];
        }
    }
    for (std::size_t f = 0; f < extra_.size(); ++f) {
        extra_sum[f] += extra_[f];
    }
    return true;
}

OrderedBlockSums::OrderedBlockSums(int64_t n_centres, int64_t n_atoms, int64_t width, double* atom_sums,
                                   int64_t extra_width, double* extra_sum, int64_t block_centres,
                                   int64_t most_block_atoms)
    : n_centres_(n_centres),
      n_atoms_(n_atoms),
      width_(width),
      atom_sums_(atom_sums),
      extra_width_(extra_width),
      extra_sum_(extra_sum),
      block_centres_(std::max<int64_t>(1, block_centres)),
      most_block_atoms_(most_block_atoms < 0 ? n_atoms : std::min(most_block_atoms, n_atoms)) {}

long double OrderedBlockSums::most_held_values(int64_t n_blocks, long double partial_values, int team) {
    if (n_blocks <= 0) {
        return 0.0L;
    }
    // On one thread each block joins the totals as it ends, and its partial
    // is taken again by the next. On several, every thread makes one while
    // the finished ones wait for their turn: those stay within kPendingValues
    // but for the blocks that were being made when they reached it (the
    // first ones start before any size is known).
    if (team <= 1) {
        return partial_values;
    }
    const auto all = static_cast<long double>(n_blocks) * partial_values;
    return std::min(all, 2.0L * static_cast<long double>(team) * partial_values +
                             static_cast<long double>(kPendingValues));
}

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
        if (!next->merge_into(atom_sums_, extra_sum_, control_)) {
            // The totals stay partial: every thread stops, and the call ends
            // cancelled.
            abort_with(std::make_exception_ptr(CancelledError()));
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                merging_ = false;
            }
            raise_cancelled_error();
        }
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

}  // namespace zentravolix
