/*
 * Adds the gradients of one centre's neighbour entries either to a sparse target of per-pair rows
 * or to a block partial, and sums the centre's strain gradient (three by three rows of width
 * values) from the entry vectors. Each entry adds its gradient to its neighbour atom and subtracts
 * it from the centre. A thread-local scratch holds the strain, the map from atom to pair and the
 * pairs already written. Since the constructor zeroes that shared strain and the destructor resets
 * the map, only one sink per thread may live at a time, used as construct, add entries, finish,
 * destroy.
 */
#include "core/entry_sink.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/checked.hpp"
#include "core/finite.hpp"

namespace zentravolix {

namespace {

// Per thread: the strain gradient of the centre being summed, the pair of
// every atom of the structure (sparse layout) and which pairs hold a value.
struct SinkScratch {
    UninitVector<double> strain;
    std::vector<int32_t> slot_of;
    std::vector<char> written;
};

SinkScratch& sink_scratch() {
    thread_local SinkScratch scratch;
    return scratch;
}

// Example: a width of 100 is below kPolledGradientWidth, so it gets null and its loops never read
// the flag.
const ComputeControl* polled(const ComputeControl* control, int64_t width) {
    return width >= kPolledGradientWidth ? control : nullptr;
}

// The strain holds 9 rows of width values, one per pair of directions. The buffer only grows. When
// polled, it is zeroed row by row, with a cancel check before each row.
double* zeroed_strain(int64_t width, const ComputeControl* poll) {
    SinkScratch& scratch = sink_scratch();
    const auto w9 = static_cast<std::size_t>(9 * width);
    if (scratch.strain.size() < w9) {
        holding({"gradient scratch", "values", 8.0}, static_cast<long double>(w9), [&] { scratch.strain.resize(w9); });
    }
    double* strain = scratch.strain.data();
    if (poll == nullptr) {
        std::fill(strain, strain + w9, 0.0);
        return strain;
    }
    const auto w = static_cast<std::size_t>(width);
    for (std::size_t r = 0; r < 9; ++r) {
        throw_if_cancelled(poll);
        std::fill(strain + r * w, strain + (r + 1) * w, 0.0);
    }
    return strain;
}

}  // namespace

// The map is grown to cover the largest atom among the pairs (each pair holds a batch number, and
// subtracting atom_base gives the atom) and the centre. Each pair's atom is then mapped to its
// index and marked unwritten. Slots for atoms outside the pairs stay -1, both from the fill and
// from the previous sink's destructor.
EntrySink::EntrySink(const NeighborView& view, int64_t centre, int64_t width, double* strain,
                     const SparseTarget& sparse, int64_t atom_base, const ComputeControl* control)
    : view_(view),
      centre_(centre),
      width_(width),
      poll_(polled(control, width)),
      strain_out_(strain),
      sparse_(sparse),
      atom_base_(atom_base),
      strain_(zeroed_strain(width, poll_)) {
    SinkScratch& scratch = sink_scratch();
    // Atoms are numbered as in the list; the pairs hold batch numbers.
    int64_t most = centre;
    for (int64_t p = 0; p < sparse_.count; ++p) {
        most = std::max(most, sparse_.pairs[2 * p + 1] - atom_base);
    }
    slot_of_ = grown_scratch(scratch.slot_of, static_cast<std::size_t>(most) + 1, "gradient scratch", int32_t{-1});
    written_ = grown_scratch(scratch.written, static_cast<std::size_t>(sparse_.count), "gradient scratch", char{0});
    for (int64_t p = 0; p < sparse_.count; ++p) {
        slot_of_[sparse_.pairs[2 * p + 1] - atom_base] = static_cast<int32_t>(p);
        written_[p] = 0;
    }
    centre_slot_ = slot_of_[centre];
}

// Block mode sets up no pair map: atoms go straight into the block's partial, and the strain goes
// into its extra sum at finish.
EntrySink::EntrySink(const NeighborView& view, int64_t centre, int64_t width, BlockAccumulator& block,
                     const ComputeControl* control)
    : view_(view),
      centre_(centre),
      width_(width),
      poll_(polled(control, width)),
      strain_out_(nullptr),
      block_(&block),
      strain_(zeroed_strain(width, poll_)) {}

// Puts back -1 in just the slots the constructor set, so the next sink on this thread finds a
// clean map without a pass over the whole vector.
EntrySink::~EntrySink() {
    if (slot_of_ != nullptr) {
        for (int64_t p = 0; p < sparse_.count; ++p) {
            slot_of_[sparse_.pairs[2 * p + 1] - atom_base_] = -1;
        }
    }
}

// A pair's first write stores g, and later writes add to it, so rows need no zeroing beforehand.
void EntrySink::add_to_pair(int32_t p, const double* g) {
    poll();
    const auto n = static_cast<std::size_t>(3 * width_);
    double* __restrict to_atom = sparse_.gradients + static_cast<std::size_t>(p) * n;
    // Every value written is tested on the way (as row_is_finite does): a
    // sum that is not finite stays so, so the pairs need no second pass
    // when none was seen.
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL;
    constexpr uint64_t kExponentUnit = uint64_t{1} << 52;
    // Bit 63 of carries marks a value that is not finite. For a finite value the exponent field is
    // at most 0x7fe, and adding one unit leaves it at most 0x7ff, with bit 63 clear. For inf or
    // NaN the field is 0x7ff, and the added unit carries into bit 63.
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
    // An entry that is_self_image reports for the centre adds neither strain nor atom gradients.
    if (is_self_image(view_.neighbors, view_.shifts, e, centre_)) {
        return;
    }
    // The sums of narrow rows keep their loops free of the flag.
    if (poll_ != nullptr) {
        add_entry_polled<true>(e, g);
    } else {
        add_entry_polled<false>(e, g);
    }
}

// Each strain row (a, b) gains d[b] times row a of g, column by column. Example: with width 2, g
// holds 6 values and the strain 18. The polled form checks the flag before each of the nine rows.
template <bool Polled>
void EntrySink::add_entry_polled(int64_t e, const double* g) {
    const auto w = static_cast<std::size_t>(width_);
    const double* d = view_.vectors + 3 * e;
    for (std::size_t a = 0; a < 3; ++a) {
        const double* __restrict ga = g + a * w;
        for (std::size_t b = 0; b < 3; ++b) {
            if constexpr (Polled) {
                poll();
            }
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
        if constexpr (Polled) {
            poll();
        }
        // A pointer from atom() is valid only until the next call, so the neighbour's row is
        // summed before the centre's row is asked for.
        double* __restrict to_atom = block_->atom(atom);
        for (std::size_t k = 0; k < n; ++k) {
            to_atom[k] += g[k];
        }
        if constexpr (Polled) {
            poll();
        }
        double* __restrict to_centre = block_->atom(centre_);
        for (std::size_t k = 0; k < n; ++k) {
            to_centre[k] -= g[k];
        }
        return;
    }
    // The neighbour must be among the sparse pairs: its slot is used as a pair index.
    add_to_pair(slot_of_[atom], g);
    if constexpr (Polled) {
        poll();
    }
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

// g holds count rows of 3·width values, one per listed entry. Only neighbour pairs are added here;
// the centre's row and the strain are left to set_centre_and_strain.
void EntrySink::add_pair_entries(const int64_t* entries, int64_t count, const double* g) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t atom = view_.neighbors[entries[i]];
        if (atom != centre_) {
            add_to_pair(slot_of_[atom], g + static_cast<std::size_t>(i) * n3);
        }
    }
}

// Replaces the centre's row and the whole strain rather than adding to them. Marking the centre
// written keeps finish from zeroing it, and finish tests that row itself.
void EntrySink::set_centre_and_strain(const double* centre, const double* strain) {
    const auto n3 = static_cast<std::size_t>(3 * width_);
    std::memcpy(sparse_.gradients + static_cast<std::size_t>(centre_slot_) * n3, centre, n3 * sizeof(double));
    written_[centre_slot_] = 1;
    std::memcpy(strain_, strain, 3 * n3 * sizeof(double));
}

// Hands out a pair's row for the caller to write directly, only before anything reached it. The
// result is null for the centre or a pair already written, and the caller must then add by other
// means. The pair is marked written at once, so wrote_pair must follow to feed the finite test.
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
    // Sets the same bit 63 that add_to_pair's carries would set, so finish runs the full test.
    if (!row_is_finite(values, 3 * width_)) {
        pair_carries_ |= uint64_t{1} << 63;
    }
}

// In block mode the strain joins the block's extra sum, one row of width values per cancel check
// when polled. In sparse mode, rows no entry wrote are zeroed, so every pair of the target holds
// this centre's value.
void EntrySink::finish(const GradientRequest& request) {
    const auto w9 = static_cast<std::size_t>(9 * width_);
    if (block_ != nullptr) {
        double* __restrict extra = block_->extra();
        if (poll_ == nullptr) {
            for (std::size_t k = 0; k < w9; ++k) {
                extra[k] += strain_[k];
            }
            return;
        }
        const auto w = static_cast<std::size_t>(width_);
        for (std::size_t k0 = 0; k0 < w9; k0 += w) {
            poll();
            for (std::size_t k = k0; k < k0 + w; ++k) {
                extra[k] += strain_[k];
            }
        }
        return;
    }
    const auto n = static_cast<std::size_t>(3 * width_);
    for (int64_t p = 0; p < sparse_.count; ++p) {
        if (written_[p] == 0) {
            poll();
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
    // The full pair test runs only when some value seen was not finite. The strain is always
    // tested.
    if ((pair_carries_ & kCarry) != 0 || !row_is_finite(centre, 3 * width_)) {
        require_finite_gradients(sparse_.gradients, sparse_.count * 3 * width_, request, poll_);
    }
    require_finite_gradients(strain_out_, 9 * width_, request, poll_);
}

}  // namespace zentravolix
