#include "soap/gradient_factors.hpp"

#include <algorithm>

#include "core/lanes.hpp"
#include "core/numbers.hpp"
#include "soap/radial.hpp"

namespace zentravolix::soap_gradients {

namespace {

// The GTO basis's radial factors from the values in s.gto: column by column
// of the transposed betas, n along memory, each sum from zero in the order
// of q.
void gto_factors_scalar(const GradientPlan& p, const GradientScratch& s, double w, double wr, double* __restrict xw,
                        double* __restrict y) {
    const int64_t N = p.N;
    const double* __restrict bt = p.betas_t.data();
    const double* __restrict B = p.context.gto_b.data();
    const double* __restrict R = s.gto.data();
    for (int64_t l = 0; l < p.L; ++l) {
        double* __restrict xl = xw + l * N;
        double* __restrict yl = y + l * N;
        std::fill(xl, xl + N, 0.0);
        std::fill(yl, yl + N, 0.0);
        for (int64_t q = 0; q < N; ++q) {
            const double rv = R[l * N + q];
            const double rx = w * rv;
            const double ry = rv * (wr - (2.0 * B[l * N + q]) * w);
            const double* __restrict col = bt + (l * N + q) * N;
            for (int64_t n = 0; n < N; ++n) {
                xl[n] += col[n] * rx;
                yl[n] += col[n] * ry;
            }
        }
    }
}

// The same for eight radial functions, the sums in registers.
__attribute__((target("avx2"))) void gto_factors_eight(const GradientPlan& p, const GradientScratch& s, double w,
                                                       double wr, double* xw, double* y) {
    constexpr int64_t N = 8;
    const double* bt = p.betas_t.data();
    const double* B = p.context.gto_b.data();
    const double* R = s.gto.data();
    for (int64_t l = 0; l < p.L; ++l) {
        Lanes4 x0{}, x1{}, y0{}, y1{};
        for (int64_t q = 0; q < N; ++q) {
            const double rv = R[l * N + q];
            const double rx = w * rv;
            const double ry = rv * (wr - (2.0 * B[l * N + q]) * w);
            const Lanes4 c0 = *reinterpret_cast<const Lanes4Any*>(bt + (l * N + q) * N);
            const Lanes4 c1 = *reinterpret_cast<const Lanes4Any*>(bt + (l * N + q) * N + 4);
            x0 = x0 + c0 * rx;
            x1 = x1 + c1 * rx;
            y0 = y0 + c0 * ry;
            y1 = y1 + c1 * ry;
        }
        *reinterpret_cast<Lanes4Any*>(xw + l * N) = x0;
        *reinterpret_cast<Lanes4Any*>(xw + l * N + 4) = x1;
        *reinterpret_cast<Lanes4Any*>(y + l * N) = y0;
        *reinterpret_cast<Lanes4Any*>(y + l * N + 4) = y1;
    }
}

// The weight of an entry other than the centre's own image without its
// species weight, and its derivative in r.
void unit_weight(const SoapOptions& o, double r, double& w, double& dw) {
    if (!o.weighting_has_function) {
        w = 1.0;
        dw = 0.0;
        return;
    }
    w = soap_weight_function(o, r);
    dw = soap_weight_function_derivative(o, r);
}

}  // namespace

__attribute__((target_clones("avx2", "default"))) bool radial_factors(const GradientPlan& p, SoapWorkspace& ws,
                                                                      GradientScratch& s, double r2, double r,
                                                                      double w, double dw, double* xw_out,
                                                                      double* y_out) {
    const SoapContext& context = p.context;
    if (w == 0.0 && dw == 0.0) {
        return false;
    }
    const int32_t N = p.N;
    double* __restrict xw = xw_out;
    double* __restrict y = y_out;
    if (p.options.radial_basis == 1) {
        // c[n][lm] = 4 pi w rho^-l S_lm h_l[n], h_l[n] = sum_i P[i][n] g_l(r_i; rho),
        // d g_l / d rho = 2 a r_i g_(l-1) - (2 a rho + (l + 1) / rho) g_l (l >= 1),
        // d g_0 / d rho = 2 a r_i g_1 - 2 a rho g_0.
        if (r <= 1e-14) {
            // An atom on the centre (compute's table has only g_0 there):
            // the limits as rho -> 0 of xw = 4 pi w H_l and y = 4 pi (w H_l)' / rho,
            // H_l = h_l / rho^l = A_l + B_l rho^2 + ..., so y -> 4 pi (w 2 B_l + (dw / rho) A_l).
            // The row's derivative is then xw dS_lm/dd: S_1m is linear and
            // gives the l = 1 terms; dS_lm vanishes at 0 for every other l.
            // The slope of the weight divided by rho, which only multiplies
            // the vector, is left out at rho = 0, as the GTO basis does.
            const double wr = r > 0.0 ? dw / r : 0.0;
            const double* A = p.grid_limit_x.data();
            const double* B2 = p.grid_limit_y.data();
            for (int64_t q = 0; q < static_cast<int64_t>(p.L) * N; ++q) {
                xw[q] = kFourPi * (w * A[q]);
                y[q] = kFourPi * (w * B2[q] + wr * A[q]);
            }
            return true;
        }
        const int64_t G = context.sizes.grid;
        const double* table;
        if (p.L >= 2) {
            table = ws.grid_cache.lookup(double_bits(r), [&](double* values) { soap_grid_table(context, r, values); });
        } else {
            soap_grid_table_degrees(context, r, 1, s.table.data());
            table = s.table.data();
        }
        double* __restrict h = s.hsum.data();
        double* __restrict k = s.ksum.data();
        const double* __restrict P = context.grid_products.data();
        const double* __restrict Pr = p.grid_pr.data();
        for (int32_t l = 0; l < p.table_degrees; ++l) {
            double* hl = h + static_cast<int64_t>(l) * N;
            double* kl = k + static_cast<int64_t>(l) * N;
            std::fill(hl, hl + N, 0.0);
            std::fill(kl, kl + N, 0.0);
            const double* gl = table + l * G;
            for (int64_t i = 0; i < G; ++i) {
                const double v = gl[i];
                if (v == 0.0) {
                    continue;
                }
                for (int32_t n = 0; n < N; ++n) {
                    hl[n] += P[i * N + n] * v;
                    kl[n] += Pr[i * N + n] * v;
                }
            }
        }
        const double a2 = 2.0 * context.grid_a;
        const double inverse = 1.0 / r;
        double power = 1.0;
        for (int32_t l = 0; l < p.L; ++l) {
            const double* hl = h + static_cast<int64_t>(l) * N;
            const double scale = kFourPi * power;
            for (int32_t n = 0; n < N; ++n) {
                const double hv = hl[n];
                const double dh = l == 0 ? a2 * k[N + n] - (a2 * r) * hv
                                         : a2 * k[static_cast<int64_t>(l - 1) * N + n] -
                                               (a2 * r + static_cast<double>(l + 1) * inverse) * hv;
                xw[l * N + n] = scale * (w * hv);
                y[l * N + n] =
                    scale * ((dw * hv + w * dh) * inverse - (static_cast<double>(l) * w * hv) * (inverse * inverse));
            }
            power *= inverse;
        }
    } else {
        // c[n][lm] = sum_n' pi^1.5 beta[l][n][n'] w S_lm A exp(-B r^2).
        soap_gto_values(context, r2, s.gto.data(), s.exps.data());
        const double wr = r > 0.0 ? dw / r : 0.0;
        if (N == 8 && have_four_lanes()) {
            gto_factors_eight(p, s, w, wr, xw, y);
        } else {
            gto_factors_scalar(p, s, w, wr, xw, y);
        }
    }
    return true;
}

bool reversed_entry(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, const NeighborView& view,
                    int64_t k, double* u, double* xw, double* y) {
    for (int a = 0; a < 3; ++a) {
        u[a] = -view.vectors[3 * k + a];
    }
    const double r2 = view.squared_distances[k];
    const double r = std::sqrt(r2);
    double w = 0.0;
    double dw = 0.0;
    unit_weight(p.options, r, w, dw);
    if (!radial_factors(p, ws, s, r2, r, w, dw, xw, y)) {
        return false;
    }
    entry_harmonics(p, s, u);
    return true;
}

void hold_change(const GradientPlan& p, GradientScratch& s, GatherChunk& c, int64_t h, double w, bool parity,
                 int32_t bucket, bool move, bool strain) {
    const double* u = c.u[h];
    double* ds = s.cds.data() + h * 3 * p.L2;
    double* sigma = s.csig.data() + h * 3 * p.L2;
    for (int64_t l = 0; l < p.L; ++l) {
        const double f = parity && (l & 1) != 0 ? -w : w;
        for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
            for (int a = 0; a < 3; ++a) {
                ds[a * p.L2 + lm] = f * s.dharm[a * p.L2 + lm];
                sigma[a * p.L2 + lm] = f * (u[a] * s.harm[lm]);
            }
        }
    }
    c.bucket[h] = bucket;
    c.move[h] = move ? 1 : 0;
    c.strain[h] = strain ? 1 : 0;
}

}  // namespace zentravolix::soap_gradients
