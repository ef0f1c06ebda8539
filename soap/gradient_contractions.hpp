// The contractions of SOAP's gradients, in two instruction sets (four lanes
// where the processor has AVX2, two otherwise): the m-sums of an entry's
// harmonics against the coefficient columns, the derivative of a row for
// one entry, the m-contractions of a coefficient change, the held entries
// of a gather chunk summed, and the layout's products that multiply them
// out into features. Each lane performs the scalar operations in their
// order, so both sets give the same bits.
#pragma once

#include <cstdint>

#include "core/lanes.hpp"
#include "soap/gradient_plan.hpp"

namespace zentravolix::soap_gradients {

// The layout's products: g (3 rows of F) gets the derivative of every
// feature for a change of coefficient block b whose m-contractions with the
// columns are M[((a N + p) L + l) cols + col] (the row (a, p) of the change
// against column col, degree l), row a at g + a gs. Add: adds to g;
// otherwise writes every value of g (zero for the features block b does not
// enter).
template <bool Add>
void assemble(const GradientPlan& p, int32_t b, const double* M, double* g, int64_t gs);

// The m-sums of one entry against every column, degree by degree:
// uv[(c L + l) cols + col] = sum over m of (dS/dx, dS/dy, dS/dz, S)[c] times
// the column.
void entry_column_sums(const GradientPlan& p, const GradientScratch& s, const double* columns, double* uv);

// g (3 x F) = d row / d d for the entry whose factors are in the scratch,
// of bucket b, at vector d. The change of block b, row n, degree l, against
// column col is M(n, col) = xw[l][n] U[l][col] + (y[l][n] d_a) V[l][col];
// a feature of blocks (b, z) takes M(p, (z, q)) and one of (z, b) takes
// M(q, (z, p)), both for the diagonal blocks (b, b).
// zeroed_for: the bucket whose zeros g already holds (-1: none), updated.
// Polled: the copy that polls the control (wide rows).
template <bool Polled>
__attribute__((target("avx2"))) void entry_tangent_avx2(const GradientPlan& p, GradientScratch& s,
                                                        const double* columns, int32_t b, const double* d,
                                                        const double* xw, const double* y, double* g,
                                                        int32_t& zeroed_for);
template <bool Polled>
void entry_tangent_baseline(const GradientPlan& p, GradientScratch& s, const double* columns, int32_t b,
                            const double* d, const double* xw, const double* y, double* g, int32_t& zeroed_for);
inline void entry_tangent(const GradientPlan& p, GradientScratch& s, const double* columns, int32_t b,
                          const double* d, const double* xw, const double* y, double* g, int32_t& zeroed_for) {
    const auto run = have_four_lanes()
                         ? (p.poll_within ? entry_tangent_avx2<true> : entry_tangent_avx2<false>)
                         : (p.poll_within ? entry_tangent_baseline<true> : entry_tangent_baseline<false>);
    run(p, s, columns, b, d, xw, y, g, zeroed_for);
}

// Adds to g (3 rows at stride gs) the derivative of the spectrum (at the
// coefficients whose columns are given) for the change of block b whose
// value (a, n, lm) is dcb[a stride + n + lm lm_stride].
void block_tangent(const GradientPlan& p, const double* columns, int32_t b, const double* dcb, int64_t stride,
                   int64_t lm_stride, double* M, double* g, int64_t gs);

// Adds the held entries to P (pairs), Xm and Xs (changes) and empties the
// chunk.
void flush_chunk(const GradientPlan& p, const GradientScratch& s, GatherChunk& c, double* P, double* Xm,
                 double* Xs);

// The move of a row's own atom and its strain, from the change sums of its
// coefficients (Xm, Xs as add_held_changes makes them) and its columns:
// move (3 x F) gets the derivative of the row for Xm, strain (9 x F) the
// strain gradient, its rows (b, a) those of (a, b); both added, move left
// out when null.
void own_row_changes(const GradientPlan& p, GradientScratch& s, const double* columns, const double* Xm,
                     const double* Xs, double* move, double* strain);

}  // namespace zentravolix::soap_gradients
