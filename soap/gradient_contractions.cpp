#include "soap/gradient_contractions.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zentravolix::soap_gradients {

namespace {

template <bool Add, int NC, bool Polled>
[[gnu::always_inline]] inline void assemble_body(const GradientPlan& p, int32_t b, const double* __restrict M,
                                                 double* __restrict g, int64_t gs) {
    const int64_t N = NC > 0 ? NC : p.N;
    const int64_t L = p.L;
    const int64_t cols = p.cols;
    const double* fl = p.context.l_factors.data();
    for (int64_t a = 0; a < 3; ++a) {
        poll_cancel<Polled>(p);
        const double* __restrict Ma = M + a * N * L * cols;
        double* __restrict ga = g + a * gs;
        const auto put = [](double* __restrict out, int64_t q, double v) {
            if constexpr (Add) {
                out[q] += v;
            } else {
                out[q] = v;
            }
        };
        const auto skip = [&](int64_t f, int64_t count) {
            if constexpr (!Add) {
                zero_values<Polled>(p, ga + f, count);
            }
        };
        // A block of features (l, i, q), q from i (triangle) or from 0:
        // fl (M(i, cA + q) + M(q, cB + i)), either term left out when its
        // column is negative.
        const int64_t row_stride = L * cols;  // between M's rows of one degree
        const auto block = [&](int64_t f, bool tri, int64_t cA, int64_t cB) {
            for (int64_t l = 0; l < L; ++l) {
                const double h = fl[l];
                for (int64_t i = 0; i < N; ++i) {
                    const int64_t q0 = tri ? i : 0;
                    // M(i, cA + q) along memory, M(q, cB + i) a row apart.
                    const double* __restrict first = cA >= 0 ? Ma + (i * L + l) * cols + cA : nullptr;
                    const double* __restrict second = cB >= 0 ? Ma + l * cols + cB + i : nullptr;
                    double* __restrict out = ga + f - q0;
                    if (cA >= 0 && cB >= 0) {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * (first[q] + second[q * row_stride]));
                        }
                    } else if (cA >= 0) {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * first[q]);
                        }
                    } else {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * second[q * row_stride]);
                        }
                    }
                    f += N - q0;
                }
            }
        };
        over_slabs(p, b, block, skip);
    }
}

template <bool Add, bool Polled>
__attribute__((target("avx2"))) void assemble_avx2(const GradientPlan& p, int32_t b, const double* M, double* g,
                                                   int64_t gs) {
    if (p.N == 8) {
        assemble_body<Add, 8, Polled>(p, b, M, g, gs);
    } else {
        assemble_body<Add, 0, Polled>(p, b, M, g, gs);
    }
}

template <bool Add, bool Polled>
void assemble_baseline(const GradientPlan& p, int32_t b, const double* M, double* g, int64_t gs) {
    assemble_body<Add, 0, Polled>(p, b, M, g, gs);
}

template <class Lanes>
[[gnu::always_inline]] inline void column_sums_body(const GradientPlan& p, const GradientScratch& s,
                                                    const double* __restrict columns, double* __restrict uv) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(Lanes) / sizeof(double));
    const int64_t L = p.L;
    const int64_t L2 = p.L2;
    const int64_t cols = p.cols;
    const double* __restrict harm = s.harm.data();
    const double* __restrict dharm = s.dharm.data();
    for (int64_t l = 0; l < L; ++l) {
        double* __restrict out[4] = {uv + (0 * L + l) * cols, uv + (1 * L + l) * cols, uv + (2 * L + l) * cols,
                                     uv + (3 * L + l) * cols};
        int64_t c0 = 0;
        // Two vectors of columns at a time, the four rows' sums in registers.
        for (; c0 + 2 * W <= cols; c0 += 2 * W) {
            Lanes a0 = Lanes{} * 0.0, a1 = a0, b0 = a0, b1 = a0, e0 = a0, e1 = a0, v0 = a0, v1 = a0;
            for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                Lanes c_lo, c_hi;
                std::memcpy(&c_lo, columns + lm * cols + c0, sizeof c_lo);
                std::memcpy(&c_hi, columns + lm * cols + c0 + W, sizeof c_hi);
                const double h0 = dharm[lm], h1 = dharm[L2 + lm], h2 = dharm[2 * L2 + lm], h3 = harm[lm];
                a0 += h0 * c_lo;
                a1 += h0 * c_hi;
                b0 += h1 * c_lo;
                b1 += h1 * c_hi;
                e0 += h2 * c_lo;
                e1 += h2 * c_hi;
                v0 += h3 * c_lo;
                v1 += h3 * c_hi;
            }
            std::memcpy(out[0] + c0, &a0, sizeof a0);
            std::memcpy(out[0] + c0 + W, &a1, sizeof a1);
            std::memcpy(out[1] + c0, &b0, sizeof b0);
            std::memcpy(out[1] + c0 + W, &b1, sizeof b1);
            std::memcpy(out[2] + c0, &e0, sizeof e0);
            std::memcpy(out[2] + c0 + W, &e1, sizeof e1);
            std::memcpy(out[3] + c0, &v0, sizeof v0);
            std::memcpy(out[3] + c0 + W, &v1, sizeof v1);
        }
        for (; c0 < cols; ++c0) {
            double sums[4] = {0.0, 0.0, 0.0, 0.0};
            for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                const double c = columns[lm * cols + c0];
                sums[0] += dharm[lm] * c;
                sums[1] += dharm[L2 + lm] * c;
                sums[2] += dharm[2 * L2 + lm] * c;
                sums[3] += harm[lm] * c;
            }
            for (int r = 0; r < 4; ++r) {
                out[r][c0] = sums[r];
            }
        }
    }
}

__attribute__((target("avx2"))) void column_sums_avx2(const GradientPlan& p, const GradientScratch& s,
                                                      const double* columns, double* uv) {
    column_sums_body<Lanes4>(p, s, columns, uv);
}

void column_sums_baseline(const GradientPlan& p, const GradientScratch& s, const double* columns, double* uv) {
    column_sums_body<Lanes2>(p, s, columns, uv);
}

// One entry's derivative (entry_tangent). NC: the radial count when known
// at compile time (0: p.N), so that the short runs over q unroll.
template <int NC, bool Polled>
[[gnu::always_inline]] inline void entry_tangent_body(const GradientPlan& p, GradientScratch& s,
                                                      const double* columns, int32_t b, const double* d,
                                                      const double* __restrict xw, const double* __restrict y,
                                                      double* __restrict g, int32_t& zeroed_for) {
    // The features block b does not enter are zero; a slot that held them
    // for the same block still does.
    const bool fill_zeros = zeroed_for != b;
    zeroed_for = b;
    entry_column_sums(p, s, columns, s.uv.data());
    const int64_t F = p.F;
    const int64_t N = NC > 0 ? NC : p.N;
    const int64_t L = p.L;
    const int64_t cols = p.cols;
    const double* fl = p.context.l_factors.data();
    const double* __restrict uv = s.uv.data();
    // y[l][n] d_a, component-major.
    double* __restrict yd = s.yd.data();
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t k = 0; k < N * L; ++k) {
            yd[a * N * L + k] = y[k] * d[a];
        }
    }
    // out[q - q0] = f (M(i, cA + q) + M(q, cB + i)) for q = q0 .. N-1, with
    // either term left out (cA or cB < 0).
    const auto run = [&](int64_t a, int64_t l, int64_t i, int64_t q0, int64_t cA, int64_t cB, double* __restrict out) {
        const double* __restrict U = uv + (a * L + l) * cols;
        const double* __restrict V = uv + (3 * L + l) * cols;
        const double* __restrict x = xw + l * N;
        const double* __restrict y = yd + a * N * L + l * N;
        const double f = fl[l];
        if (cA >= 0 && cB >= 0) {
            const double xi = x[i];
            const double yi = y[i];
            const double ub = U[cB + i];
            const double vb = V[cB + i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * ((xi * U[cA + q] + yi * V[cA + q]) + (x[q] * ub + y[q] * vb));
            }
        } else if (cA >= 0) {
            const double xi = x[i];
            const double yi = y[i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * (xi * U[cA + q] + yi * V[cA + q]);
            }
        } else {
            const double ub = U[cB + i];
            const double vb = V[cB + i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * (x[q] * ub + y[q] * vb);
            }
        }
    };
    const auto zero = [&](int64_t f, int64_t count) {
        if (!fill_zeros) {
            return;
        }
        for (int64_t a = 0; a < 3; ++a) {
            zero_values<Polled>(p, g + a * F + f, count);
        }
    };
    // One block of features (l, i, q) with columns cA (first term) and cB
    // (second), q from i (triangle) or from 0.
    const auto block = [&](int64_t f, bool triangle, int64_t cA, int64_t cB) {
        for (int64_t a = 0; a < 3; ++a) {
            poll_cancel<Polled>(p);
            int64_t k = f;
            for (int64_t l = 0; l < L; ++l) {
                for (int64_t i = 0; i < N; ++i) {
                    const int64_t q0 = triangle ? i : 0;
                    run(a, l, i, q0, cA, cB, g + a * F + k);
                    k += N - q0;
                }
            }
        }
    };
    over_slabs(p, b, block, zero);
}

// R radial rows from n0, C vectors of columns from c0, degree l of the
// contraction below.
template <class T, int R, int C>
[[gnu::always_inline]] inline void contract_tile(const GradientPlan& p, const double* __restrict columns,
                                                 const double* __restrict dca, int64_t lm_stride, int64_t l,
                                                 int64_t n0, int64_t c0, double* __restrict Ma) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(T) / sizeof(double));
    const int64_t cols = p.cols;
    T acc[R][C];
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            acc[t][v] = T{};
        }
    }
    for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
        T c[C];
        for (int v = 0; v < C; ++v) {
            load_lanes(c[v], columns + lm * cols + c0 + v * W);
        }
        const double* __restrict x = dca + lm * lm_stride + n0;
        for (int t = 0; t < R; ++t) {
            const double xv = x[t];
            for (int v = 0; v < C; ++v) {
                acc[t][v] = acc[t][v] + xv * c[v];
            }
        }
    }
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            store_lanes<T>(Ma + ((n0 + t) * p.L + l) * cols + c0 + v * W, acc[t][v]);
        }
    }
}

// Every radial row of C vectors of columns from c0.
template <class T, int C>
[[gnu::always_inline]] inline void contract_columns(const GradientPlan& p, const double* columns, const double* dca,
                                                    int64_t lm_stride, int64_t l, int64_t c0, double* Ma) {
    int64_t n0 = 0;
    for (; n0 + 4 <= p.N; n0 += 4) {
        contract_tile<T, 4, C>(p, columns, dca, lm_stride, l, n0, c0, Ma);
    }
    for (; n0 < p.N; ++n0) {
        contract_tile<T, 1, C>(p, columns, dca, lm_stride, l, n0, c0, Ma);
    }
}

// M[((a N + n) L + l) cols + col] = the sum over the m of degree l, in
// order and from zero, of dc[a stride + lm lm_stride + n] columns[lm cols +
// col]: the m-contractions of a change of one coefficient block (its radial
// index along memory) with the columns, for a = 0, 1, 2.
template <class V, bool Polled>
[[gnu::always_inline]] inline void contract_change_body(const GradientPlan& p, const double* columns,
                                                        const double* dc, int64_t stride, int64_t lm_stride,
                                                        double* M) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t cols = p.cols;
    for (int64_t a = 0; a < 3; ++a) {
        const double* dca = dc + a * stride;
        double* Ma = M + a * p.N * p.L * cols;
        for (int64_t l = 0; l < p.L; ++l) {
            poll_cancel<Polled>(p);
            int64_t c0 = 0;
            for (; c0 + 2 * W <= cols; c0 += 2 * W) {
                contract_columns<V, 2>(p, columns, dca, lm_stride, l, c0, Ma);
            }
            for (; c0 + W <= cols; c0 += W) {
                contract_columns<V, 1>(p, columns, dca, lm_stride, l, c0, Ma);
            }
            for (; c0 < cols; ++c0) {
                contract_columns<double, 1>(p, columns, dca, lm_stride, l, c0, Ma);
            }
        }
    }
}

template <bool Polled>
__attribute__((target("avx2"))) void contract_change_avx2(const GradientPlan& p, const double* columns,
                                                          const double* dc, int64_t stride, int64_t lm_stride,
                                                          double* M) {
    contract_change_body<Lanes4, Polled>(p, columns, dc, stride, lm_stride, M);
}

template <bool Polled>
void contract_change_baseline(const GradientPlan& p, const double* columns, const double* dc, int64_t stride,
                              int64_t lm_stride, double* M) {
    contract_change_body<Lanes2, Polled>(p, columns, dc, stride, lm_stride, M);
}

void contract_change(const GradientPlan& p, const double* columns, const double* dc, int64_t stride,
                     int64_t lm_stride, double* M) {
    const auto run = have_four_lanes()
                         ? (p.poll_within ? contract_change_avx2<true> : contract_change_avx2<false>)
                         : (p.poll_within ? contract_change_baseline<true> : contract_change_baseline<false>);
    run(p, columns, dc, stride, lm_stride, M);
}

// R radial rows from n0, C vectors of columns from c0 (of one degree and
// component): P += x U + yd V over the held pairs, in order.
template <class T, int R, int C>
[[gnu::always_inline]] inline void pair_tile(const double* __restrict U, const double* __restrict V,
                                             const double* __restrict x, const double* __restrict y,
                                             int64_t uv_stride, int64_t x_stride, int64_t y_stride, int64_t count,
                                             int64_t n0, int64_t c0, double* __restrict P0, int64_t row_stride) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(T) / sizeof(double));
    T acc[R][C];
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            load_lanes(acc[t][v], P0 + (n0 + t) * row_stride + c0 + v * W);
        }
    }
    for (int64_t h = 0; h < count; ++h) {
        T uv[C];
        T vv[C];
        for (int v = 0; v < C; ++v) {
            load_lanes(uv[v], U + h * uv_stride + c0 + v * W);
            load_lanes(vv[v], V + h * uv_stride + c0 + v * W);
        }
        const double* __restrict xh = x + h * x_stride + n0;
        const double* __restrict yh = y + h * y_stride + n0;
        for (int t = 0; t < R; ++t) {
            const double xv = xh[t];
            const double yv = yh[t];
            for (int v = 0; v < C; ++v) {
                acc[t][v] = acc[t][v] + (xv * uv[v] + yv * vv[v]);
            }
        }
    }
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            store_lanes<T>(P0 + (n0 + t) * row_stride + c0 + v * W, acc[t][v]);
        }
    }
}

// Every radial row of one vector-wide run of C vectors of columns.
template <class T, int C>
[[gnu::always_inline]] inline void pair_columns(int64_t N, const double* U, const double* V, const double* x,
                                                const double* y, int64_t uv_stride, int64_t x_stride,
                                                int64_t y_stride, int64_t count, int64_t c0, double* P0,
                                                int64_t row_stride) {
    int64_t n0 = 0;
    for (; n0 + 4 <= N; n0 += 4) {
        pair_tile<T, 4, C>(U, V, x, y, uv_stride, x_stride, y_stride, count, n0, c0, P0, row_stride);
    }
    for (; n0 < N; ++n0) {
        pair_tile<T, 1, C>(U, V, x, y, uv_stride, x_stride, y_stride, count, n0, c0, P0, row_stride);
    }
}

// P[((a N + n) L + l) cols + col] += x[l N + n] U[a][l][col] + yd[a][l N + n]
// V[l][col] for every held pair in order: the m-contractions, summed over
// the pairs, of the changes of the neighbours' coefficients, whose
// products with their columns (assemble), times j's species weight, are
// the derivative of the rows.
template <class V, bool Polled>
[[gnu::always_inline]] inline void add_held_pairs_body(const GradientPlan& p, const GradientScratch& s,
                                                       const GatherChunk& c, double* P) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t N = p.N;
    const int64_t L = p.L;
    const int64_t NL = N * L;
    const int64_t cols = p.cols;
    const int64_t UV = 4 * L * cols;
    const int64_t count = c.pair_count;
    if (count == 0) {
        return;
    }
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t l = 0; l < L; ++l) {
            poll_cancel<Polled>(p);
            const double* U = s.uvh.data() + (a * L + l) * cols;
            const double* Vs = s.uvh.data() + (3 * L + l) * cols;
            const double* x = s.cxh.data() + l * N;
            const double* y = s.ydh.data() + a * NL + l * N;
            double* P0 = P + (a * NL + l) * cols;
            const int64_t row_stride = L * cols;
            int64_t c0 = 0;
            for (; c0 + 2 * W <= cols; c0 += 2 * W) {
                pair_columns<V, 2>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
            for (; c0 + W <= cols; c0 += W) {
                pair_columns<V, 1>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
            for (; c0 < cols; ++c0) {
                pair_columns<double, 1>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
        }
    }
}

template <bool Polled>
__attribute__((target("avx2"))) void add_held_pairs_avx2(const GradientPlan& p, const GradientScratch& s,
                                                         const GatherChunk& c, double* P) {
    add_held_pairs_body<Lanes4, Polled>(p, s, c, P);
}

template <bool Polled>
void add_held_pairs_baseline(const GradientPlan& p, const GradientScratch& s, const GatherChunk& c, double* P) {
    add_held_pairs_body<Lanes2, Polled>(p, s, c, P);
}

// One vector of radial rows from n0 of coefficient lm (degree l) of one
// bucket, for the held entries `slots` of that bucket, in order: with
// E_a = x dS_a + y (u_a S) (the harmonics scaled), Xm[a K] += E_a (Move)
// and Xs[r K] += E_a u_b, (a, b) = kStrainRows[r] (Strain).
template <class T, bool Move, bool Strain>
[[gnu::always_inline]] inline void change_tile(const GradientPlan& p, const GradientScratch& s,
                                               const GatherChunk& c, const int32_t* slots, int64_t count,
                                               int64_t l, int64_t lm, int64_t n0, double* __restrict Xm,
                                               double* __restrict Xs) {
    const int64_t K = p.K;
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    const int64_t L2 = p.L2;
    T move[3];
    T strain[6];
    if constexpr (Move) {
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            load_lanes(move[a], Xm + a * K);
        }
    }
    if constexpr (Strain) {
#pragma GCC unroll 16
        for (int r = 0; r < 6; ++r) {
            load_lanes(strain[r], Xs + r * K);
        }
    }
    for (int64_t k = 0; k < count; ++k) {
        const int64_t h = slots[k];
        T xt;
        load_lanes(xt, s.cxh.data() + h * NL + l * p.N + n0);
        T yt;
        load_lanes(yt, s.cyh.data() + h * NL + l * p.N + n0);
        const double* __restrict harm = s.cds.data() + h * 3 * L2;
        const double* __restrict sigma = s.csig.data() + h * 3 * L2;
        const double* u = c.u[h];
        T E[3];
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            E[a] = xt * harm[a * L2 + lm] + yt * sigma[a * L2 + lm];
        }
        if constexpr (Move) {
#pragma GCC unroll 16
            for (int a = 0; a < 3; ++a) {
                move[a] = move[a] + E[a];
            }
        }
        if constexpr (Strain) {
#pragma GCC unroll 16
            for (int r = 0; r < 6; ++r) {
                strain[r] = strain[r] + E[kStrainRows[r][0]] * u[kStrainRows[r][1]];
            }
        }
    }
    if constexpr (Move) {
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            store_lanes<T>(Xm + a * K, move[a]);
        }
    }
    if constexpr (Strain) {
#pragma GCC unroll 16
        for (int r = 0; r < 6; ++r) {
            store_lanes<T>(Xs + r * K, strain[r]);
        }
    }
}

// Xm[a K + lm (B N) + bucket N + n] (a < 3) and Xs[r K + ...] (r < 6), B
// buckets: the sums of the held entries' changes E_a of one set of
// coefficients, each value taking the entries of its bucket in their order
// by kind (moving, moving and straining, straining). Xm sums E_a over the
// entries whose `move` is set, Xs the strain's u_b E_a, (a, b) =
// kStrainRows[r], over those whose `strain` is set.
template <class V>
[[gnu::always_inline]] inline void add_held_changes_body(const GradientPlan& p, const GradientScratch& s,
                                                         const GatherChunk& c, double* Xm, double* Xs) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t N = p.N;
    const int64_t BN = static_cast<int64_t>(p.buckets) * N;
    int32_t slots[kGatherChunk];
    constexpr std::pair<bool, bool> kKinds[] = {{true, false}, {true, true}, {false, true}};
    for (int32_t bb = 0; bb < p.buckets; ++bb) {
        for (const auto& [move, strain] : kKinds) {
            int64_t count = 0;
            for (int64_t h = 0; h < c.count; ++h) {
                if (c.bucket[h] == bb && (c.move[h] != 0) == move && (c.strain[h] != 0) == strain) {
                    slots[count++] = static_cast<int32_t>(h);
                }
            }
            if (count == 0) {
                continue;
            }
            const auto tile = [&]<class T>(int64_t l, int64_t lm, int64_t n0, int64_t at) {
                if (move && strain) {
                    change_tile<T, true, true>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                } else if (move) {
                    change_tile<T, true, false>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                } else {
                    change_tile<T, false, true>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                }
            };
            for (int64_t l = 0; l < p.L; ++l) {
                for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                    const int64_t at = lm * BN + bb * N;
                    int64_t n0 = 0;
                    for (; n0 + W <= N; n0 += W) {
                        tile.template operator()<V>(l, lm, n0, at + n0);
                    }
                    for (; n0 < N; ++n0) {
                        tile.template operator()<double>(l, lm, n0, at + n0);
                    }
                }
            }
        }
    }
}

__attribute__((target("avx2"))) void add_held_changes_avx2(const GradientPlan& p, const GradientScratch& s,
                                                           const GatherChunk& c, double* Xm, double* Xs) {
    add_held_changes_body<Lanes4>(p, s, c, Xm, Xs);
}

void add_held_changes_baseline(const GradientPlan& p, const GradientScratch& s, const GatherChunk& c, double* Xm,
                               double* Xs) {
    add_held_changes_body<Lanes2>(p, s, c, Xm, Xs);
}

}  // namespace

template <bool Add>
void assemble(const GradientPlan& p, int32_t b, const double* M, double* g, int64_t gs) {
    const auto run = have_four_lanes() ? (p.poll_within ? assemble_avx2<Add, true> : assemble_avx2<Add, false>)
                                       : (p.poll_within ? assemble_baseline<Add, true> : assemble_baseline<Add, false>);
    run(p, b, M, g, gs);
}

template void assemble<false>(const GradientPlan&, int32_t, const double*, double*, int64_t);
template void assemble<true>(const GradientPlan&, int32_t, const double*, double*, int64_t);

void entry_column_sums(const GradientPlan& p, const GradientScratch& s, const double* columns, double* uv) {
    (have_four_lanes() ? column_sums_avx2 : column_sums_baseline)(p, s, columns, uv);
}

template <bool Polled>
__attribute__((target("avx2"))) void entry_tangent_avx2(const GradientPlan& p, GradientScratch& s,
                                                        const double* columns, int32_t b, const double* d,
                                                        const double* xw, const double* y, double* g,
                                                        int32_t& zeroed_for) {
    switch (p.N) {
        case 4: entry_tangent_body<4, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        case 6: entry_tangent_body<6, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        case 8: entry_tangent_body<8, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        default: entry_tangent_body<0, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
    }
}

template <bool Polled>
void entry_tangent_baseline(const GradientPlan& p, GradientScratch& s, const double* columns, int32_t b,
                            const double* d, const double* xw, const double* y, double* g, int32_t& zeroed_for) {
    switch (p.N) {
        case 8: entry_tangent_body<8, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        default: entry_tangent_body<0, Polled>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
    }
}

template void entry_tangent_avx2<false>(const GradientPlan&, GradientScratch&, const double*, int32_t,
                                        const double*, const double*, const double*, double*, int32_t&);
template void entry_tangent_avx2<true>(const GradientPlan&, GradientScratch&, const double*, int32_t,
                                       const double*, const double*, const double*, double*, int32_t&);
template void entry_tangent_baseline<false>(const GradientPlan&, GradientScratch&, const double*, int32_t,
                                            const double*, const double*, const double*, double*, int32_t&);
template void entry_tangent_baseline<true>(const GradientPlan&, GradientScratch&, const double*, int32_t,
                                           const double*, const double*, const double*, double*, int32_t&);

// Adds to g (3 rows at stride gs) the derivative of the spectrum (at the
// coefficients whose columns are given) for the change of block b whose
// value (a, n, lm) is dcb[a stride + n + lm lm_stride].
void block_tangent(const GradientPlan& p, const double* columns, int32_t b, const double* dcb, int64_t stride,
                   int64_t lm_stride, double* M, double* g, int64_t gs) {
    contract_change(p, columns, dcb, stride, lm_stride, M);
    assemble<true>(p, b, M, g, gs);
}

// Adds the held entries to P (pairs), Xm and Xs (changes) and empties the
// chunk.
void flush_chunk(const GradientPlan& p, const GradientScratch& s, GatherChunk& c, double* P, double* Xm,
                 double* Xs) {
    if (c.count == 0) {
        return;
    }
    if (have_four_lanes()) {
        (p.poll_within ? add_held_pairs_avx2<true> : add_held_pairs_avx2<false>)(p, s, c, P);
        add_held_changes_avx2(p, s, c, Xm, Xs);
    } else {
        (p.poll_within ? add_held_pairs_baseline<true> : add_held_pairs_baseline<false>)(p, s, c, P);
        add_held_changes_baseline(p, s, c, Xm, Xs);
    }
    c.count = 0;
    c.pair_count = 0;
}

// The move of a row's own atom and its strain, from the change sums of its
// coefficients (Xm, Xs as add_held_changes makes them) and its columns:
// move (3 x F) gets the derivative of the row for Xm, strain (9 x F) the
// strain gradient, its rows (b, a) those of (a, b); both added, move left
// out when null.
void own_row_changes(const GradientPlan& p, GradientScratch& s, const double* columns, const double* Xm,
                     const double* Xs, double* move, double* strain) {
    const int64_t F = p.F;
    const int64_t K = p.K;
    const int64_t BN = static_cast<int64_t>(p.buckets) * p.N;
    double* M = s.M.data();
    double* off = s.g.data();  // the strain's rows (a, b) a < b of one bucket
    for (int32_t bb = 0; bb < p.buckets; ++bb) {
        if (move != nullptr) {
            block_tangent(p, columns, bb, Xm + bb * p.N, K, BN, M, move, F);
        }
        // (a, a) at strain row 4 a.
        block_tangent(p, columns, bb, Xs + bb * p.N, K, BN, M, strain, 4 * F);
        contract_change(p, columns, Xs + 3 * K + bb * p.N, K, BN, M);
        assemble<false>(p, bb, M, off, F);
        for (int r = 3; r < 6; ++r) {
            const double* from = off + (r - 3) * F;
            double* ab = strain + (3 * kStrainRows[r][0] + kStrainRows[r][1]) * F;
            double* ba = strain + (3 * kStrainRows[r][1] + kStrainRows[r][0]) * F;
            for (const auto& [f0, f1] : p.touched[static_cast<std::size_t>(bb)]) {
                for (int64_t f = f0; f < f1; ++f) {
                    ab[f] += from[f];
                    ba[f] += from[f];
                }
            }
        }
    }
}

}  // namespace zentravolix::soap_gradients
