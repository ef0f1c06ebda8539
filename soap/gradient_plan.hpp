// The per-call plan of SOAP's gradients: the sizes and tables that every
// centre of a call shares, the blocks of features a coefficient block
// enters, a thread's scratch and the chunk of entries worked together.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/control.hpp"
#include "soap/context.hpp"
#include "soap/options.hpp"

namespace zentravolix::soap_gradients {

inline constexpr HeldKind kScratch{"SOAP gradient scratch", "values", sizeof(double)};

// What every centre of a call shares.
//
// The derivative of one neighbour entry's contribution to its bucket's
// coefficients has the form
//   d c[b][n][lm] / d d_a = xw[l][n] dS_lm/dd_a + (y[l][n] d_a) S_lm,
// with xw and y from the radial basis and the weighting. The spectrum's
// derivative contracts it over m with the coefficients: per degree, the
// m-sums of the harmonics' gradient and values against every coefficient
// column (U, V), then the radial factors (M), then the layout's products.
struct GradientPlan {
    const SoapContext& context;
    const SoapOptions& options;
    int32_t N = 0;
    int32_t L = 0;
    int64_t L2 = 0;
    int64_t F = 0;
    int64_t K = 0;
    int32_t S = 0;        // species
    int32_t buckets = 0;  // coefficient blocks
    // Columns the derivative of a coefficient block is contracted with: the
    // blocks of the coefficients, and (compression 2) their species sum.
    int64_t column_blocks = 0;
    int64_t cols = 0;
    // Grid basis: rows of the table the derivative reads (g_1 is needed for
    // the derivative of g_0) and P[i][n] r_i.
    int32_t table_degrees = 0;
    std::vector<double> grid_pr;
    // Grid basis, an entry at distance 0: the limits of the radial factors,
    // [l][n], xw / (4 pi w) and the part of y / (4 pi) that w multiplies
    // (radial_factors).
    std::vector<double> grid_limit_x, grid_limit_y;
    // Per bucket, in feature order, the blocks of features an entry of that
    // bucket enters: the first feature, whether q runs from i (a diagonal
    // block) or from 0, and the columns of the first and second term (-1:
    // none); and the runs of features they cover.
    struct Slab {
        int64_t first;
        bool triangle;
        int64_t cA;
        int64_t cB;
    };
    std::vector<std::vector<Slab>> slabs;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> touched;
    int64_t slab_count(const Slab& slab) const {
        return static_cast<int64_t>(L) * (slab.triangle ? static_cast<int64_t>(N) * (N + 1) / 2
                                                        : static_cast<int64_t>(N) * N);
    }
    // GTO basis: pi^1.5 betas transposed, [l][n'][n].
    std::vector<double> betas_t;
    // The call's control, and whether a centre's contractions are long
    // enough (wide rows) to poll it within them, so that a cancel never waits
    // for a whole centre: a relaxed load between steps of a few milliseconds
    // at most, which ordinary rows are spared.
    const ComputeControl* control = nullptr;
    bool poll_within = false;

    GradientPlan(const SoapContext& c, const SoapOptions& o);
    // The doubles (and their equivalent in other types) the plan's tables
    // take under `c`.
    static long double table_values(const SoapContext& c);
};

// Within a wide row's contractions (Polled: the copy of them that
// p.poll_within picks): CancelledError once the call is cancelled. The
// contractions of ordinary rows are a copy without the polls, so that their
// loops keep their registers.
template <bool Polled>
inline void poll_cancel(const GradientPlan& p) {
    if constexpr (Polled) {
        throw_if_cancelled(p.control);
    }
}

// The values a wide row's long runs of plain writes (zeros, signs) handle
// between polls: 2 MiB (a gap between a bucket's blocks reaches 3 F values,
// a centre's own move and strain 12 F, and their first touch is slow).
inline constexpr int64_t kPolledPiece = int64_t{1} << 18;

// Zeros at `first`; in a wide row's copy piece by piece between polls.
template <bool Polled>
inline void zero_values(const GradientPlan& p, double* first, int64_t count) {
    if constexpr (Polled) {
        for (int64_t done = 0; done < count; done += kPolledPiece) {
            poll_cancel<true>(p);
            std::fill(first + done, first + std::min(count, done + kPolledPiece), 0.0);
        }
    } else {
        std::fill(first, first + count, 0.0);
    }
}

// zero_values in the copy that p.poll_within picks.
inline void clear_values(const GradientPlan& p, double* first, int64_t count) {
    if (p.poll_within) {
        zero_values<true>(p, first, count);
    } else {
        zero_values<false>(p, first, count);
    }
}

// block(first, triangle, cA, cB) for every block of features bucket b
// enters and gap(first, count) for the runs between them, in feature order.
template <class Block, class Gap>
[[gnu::always_inline]] inline void over_slabs(const GradientPlan& p, int32_t b, Block&& block, Gap&& gap) {
    int64_t f = 0;
    for (const auto& slab : p.slabs[static_cast<std::size_t>(b)]) {
        if (slab.first > f) {
            gap(f, slab.first - f);
        }
        block(slab.first, slab.triangle, slab.cA, slab.cB);
        f = slab.first + p.slab_count(slab);
    }
    if (p.F > f) {
        gap(f, p.F - f);
    }
}

// Entries whose derivatives are handed to the sink together.
inline constexpr int64_t kHeldEntries = 8;
// Entries of one atom worked together by the summed gather.
inline constexpr int64_t kGatherChunk = 16;
// Rows of the change sums of one atom (X below): the change of its own
// coefficients summed over its pairs, then the strain's, for the pairs of
// directions (a, b) a <= b: the row is unchanged by rotations, so the
// strain gradient is symmetric and (b, a) is (a, b).
inline constexpr int kChangeRows = 9;
inline constexpr int kStrainRows[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};

// A thread's buffers, kept across centres and calls.
struct GradientScratch {
    std::vector<double> harm, dharm, hscratch;
    std::vector<double> xw, y, yd;
    std::vector<double> gto, exps;
    std::vector<double> table, hsum, ksum;
    std::vector<double> columns, species_sum;
    std::vector<double> uv, M, g;
    // A chunk's held entries (GatherChunk): m-sums and y u_a of the pairs,
    // radial factors, and the scaled dS_a and u_a S.
    std::vector<double> uvh, ydh, cxh, cyh, cds, csig;
    std::vector<double> pair_sums, change_sums;  // the sums of one atom or row (with_sums)
    std::vector<double> own_move, own_strain;    // a sparse row's centre pair and strain
    int64_t held[kHeldEntries];  // entries whose derivatives wait in g for the sink
    int32_t slot_bucket[kHeldEntries];  // per slot of g, the bucket whose zeros it holds (-1: none)
};

// What a thread's scratch is sized for: an entry's factors, the
// contractions and a gather chunk (plain); with the sums of one atom or row
// (sums); and with the entries held for the sink and a sparse row's centre
// pair and strain (sparse_row).
enum class ScratchUse { plain, sums, sparse_row };

// The calling thread's scratch, grown to what `use` needs under the plan.
GradientScratch& prepared_scratch(const GradientPlan& p, ScratchUse use);
// v holds at least n values, the new ones zero (grown piece by piece between
// polls for a wide row).
void grow_zeroed(const GradientPlan& p, std::vector<double>& v, int64_t n);
// The doubles of the buffers prepared_scratch sizes for `use`.
long double scratch_values(const GradientPlan& p, ScratchUse use);

// columns[lm * cols + block * N + q]: coefficient c[block][q][lm], and for
// compression 2 the species sum u[q][lm] as the last block.
void build_columns(const GradientPlan& p, const double* c, double* columns, double* species_sum);

// The summed gather's held entries of one atom j, each the entry of j in
// the environment of a neighbour i at u, in slot h: its radial factors x, y
// (cxh, cyh) and, scaled by (-1)^l w_i, the harmonics' gradient dS_a and
// u_a S (cds, csig), which make the change of j's own coefficients for its
// entry of i at -u; for a pair (i != j) also y u_a (ydh, component-major)
// and the entry's m-sums uv against i's columns, which make the derivative
// of i's row in j's position. A chunk holds pairs only, from slot 0, or one
// image of j alone.
struct GatherChunk {
    double u[kGatherChunk][3];
    int32_t bucket[kGatherChunk];  // of the coefficients the change is of
    char move[kGatherChunk];       // the change counts for a move of the atom
    char strain[kGatherChunk];     // and for the strain
    int64_t pair_count = 0;
    int64_t count = 0;
};

}  // namespace zentravolix::soap_gradients
