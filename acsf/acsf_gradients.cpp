// Position and strain gradients of the ACSF rows, derived by hand.
//
// A row of centre i depends on the vectors d_e (image minus centre) of its
// entries. For every entry the kernel forms g_e = d row / d d_e and hands it
// to the shared gradient layout (core/gradients.hpp), which turns it into
// the gradients of the atoms and the strain.
//
// With r = |d|, fc(r) = (cos(pi r / r_cut) + 1) / 2 and
// fc'(r) = -(pi / (2 r_cut)) sin(pi r / r_cut), every radial term v(r) has
// d v / d d = (v'(r) / r) d: a coefficient of the entry's own vector.
//
// An angular term of the pair (j, k) depends on d_j and d_k (r_jk is
// |d_j - d_k|, and cos = d_j . d_k / (r_j r_k)); its derivative with respect
// to d_j is A_j d_j + C d_k and with respect to d_k it is A_k d_k + C d_j,
// with one cross coefficient C shared by both. So each entry keeps the
// coefficient of its own vector (one value a column) and a vector part
// (three values a column), filled pair after pair; the entry's derivative is
// their sum, formed once, before it goes to the layout.
//
// For G4, t = T X D with T = 2 B^zeta, B = (1 + lambda cos) / 2,
// X = exp(-eta (r_j^2 + r_k^2 + r_jk^2)) and D = fc_j fc_k fc_jk:
//   C   =  T' X D / (r_j r_k) + 2 eta T X D - T X g,
//   A_j = -T' X D cos / r_j^2 - 4 eta T X D + T X (h_j + g),
// where T' = dT/dcos = zeta lambda B^(zeta - 1), g = fc_j fc_k fc_jk' / r_jk
// and h_j = fc_k fc_jk fc_j' / r_j (A_k likewise). For G5, t = T Y N with
// Y = exp(-eta (r_j^2 + r_k^2)) and N = fc_j fc_k:
//   C   =  T' Y N / (r_j r_k),
//   A_j = -T' Y N cos / r_j^2 - 2 eta T Y N + T Y fc_k fc_j' / r_j.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "acsf/acsf.hpp"
#include "acsf/acsf_kernel.hpp"
#include "core/checked.hpp"
#include "core/gradients.hpp"
#include "core/lanes.hpp"

namespace zentravolix {

namespace {

using acsf_kernel::BlockSetup;
using acsf_kernel::integer_power;
using acsf_kernel::kPi;

constexpr const char* kNonFiniteGradients = "ACSF parameters give non-finite gradients";

// The parameters the derivative kernel reads, in the order of its loops.
struct DerivativeTables {
    explicit DerivativeTables(const BlockSetup& setup) {
        const AcsfOptions& opt = setup.options;
        for (std::size_t u = 0; u < setup.powers.size(); ++u) {
            const auto [zeta, lambda] = setup.powers[u];
            zeta_lambda.push_back(zeta * lambda);
            zeta_minus_one.push_back(zeta - 1.0);
        }
        for (int64_t l = 0; l < opt.n_g4; ++l) {
            const double eta = opt.g4_params[static_cast<std::size_t>(3 * l)];
            g4_two_eta.push_back(2.0 * eta);
            g4_four_eta.push_back(4.0 * eta);
        }
        for (int64_t l = 0; l < opt.n_g5; ++l) {
            g5_two_eta.push_back(2.0 * opt.g5_params[static_cast<std::size_t>(3 * l)]);
        }
    }

    std::vector<double> zeta_lambda;     // per distinct (zeta, lambda)
    std::vector<double> zeta_minus_one;  // per distinct (zeta, lambda)
    std::vector<double> g4_two_eta;
    std::vector<double> g4_four_eta;
    std::vector<double> g5_two_eta;
};

// Per thread, grown to the largest centre met and never shrunk.
struct GradientScratch {
    // Per kept entry: vector, squared distance, distance, cutoff and its
    // derivative, species index and entry number.
    std::vector<double> x, y, z, squared, r, fc, dfc;
    std::vector<int64_t> species, entry;
    // exp(-eta r^2) of every kept entry for every distinct G5 eta, eta-major.
    std::vector<double> g5_factors;
    // Per kept entry, 4 x width values: the vector part (3 x width,
    // component-major, as the layout takes it) and the coefficient of the
    // entry's own vector (width).
    std::vector<double> grad;
    // Per pair: T and dT/dcos per distinct power, the exponentials per
    // distinct eta, T x and T' x per angular function.
    std::vector<double> powers, power_slopes, exps, tx, tpx;
    std::vector<int64_t> block_of;
};

GradientScratch& gradient_scratch() {
    thread_local GradientScratch scratch;
    return scratch;
}

template <class T>
T* grown(std::vector<T>& values, std::size_t n) {
    if (values.size() < n) {
        holding({"ACSF gradient scratch", "values", sizeof(T)}, static_cast<long double>(n),
                [&] { values.resize(n); });
    }
    return values.data();
}

// Where one angular function block of a pair adds its coefficients: the
// columns of that block in the two entries' coefficient and vector parts.
struct PairTargets {
    double* __restrict own_j;
    double* __restrict own_k;
    double* __restrict vec_j[3];
    double* __restrict vec_k[3];
};

// The per-function part of a pair, n functions side by side:
//   C = tpx cross - tx g + cross_eta tx d,
//   A_j = -tpx self_j + tx h_j - self_eta tx d (and A_k),
// added to the two entries (the vector parts take C times the other
// entry's vector).
[[gnu::always_inline]] inline void add_pair_functions(std::size_t n, const double* __restrict tx,
                                                      const double* __restrict tpx,
                                                      const double* __restrict cross_eta,
                                                      const double* __restrict self_eta, double d, double cross,
                                                      double g, double self_j, double self_k, double h_j, double h_k,
                                                      const double* dj, const double* dk, const PairTargets& t) {
    double* __restrict own_j = t.own_j;
    double* __restrict own_k = t.own_k;
    double* __restrict vjx = t.vec_j[0];
    double* __restrict vjy = t.vec_j[1];
    double* __restrict vjz = t.vec_j[2];
    double* __restrict vkx = t.vec_k[0];
    double* __restrict vky = t.vec_k[1];
    double* __restrict vkz = t.vec_k[2];
    const double xj = dj[0], yj = dj[1], zj = dj[2];
    const double xk = dk[0], yk = dk[1], zk = dk[2];
    for (std::size_t l = 0; l < n; ++l) {
        const double txd = tx[l] * d;
        double c = tpx[l] * cross - tx[l] * g;
        if (cross_eta != nullptr) {
            c += cross_eta[l] * txd;
        }
        const double shared = self_eta[l] * txd;
        const double a_j = (tx[l] * h_j - tpx[l] * self_j) - shared;
        const double a_k = (tx[l] * h_k - tpx[l] * self_k) - shared;
        own_j[l] += a_j;
        own_k[l] += a_k;
        vjx[l] += c * xk;
        vjy[l] += c * yk;
        vjz[l] += c * zk;
        vkx[l] += c * xj;
        vky[l] += c * yj;
        vkz[l] += c * zj;
    }
}

// The derivatives of centre i's row with respect to its entries' vectors,
// handed to the sink entry by entry.
template <bool kFourLanes>
[[gnu::always_inline]] inline void centre_gradients_body(const BlockSetup& setup, const DerivativeTables& tables,
                                                         int64_t i, EntrySink& sink) {
    const AcsfOptions& opt = setup.options;
    const NeighborView view = neighbors_of(setup.list, i);
    const double r_cut = opt.r_cut;
    const double half_pi_over_cut = 0.5 * kPi / r_cut;
    const auto F = static_cast<std::size_t>(setup.feature_count);
    const std::size_t stride = 4 * F;
    GradientScratch& s = gradient_scratch();
    const auto capacity = static_cast<std::size_t>(view.count);
    double* xs = grown(s.x, capacity);
    double* ys = grown(s.y, capacity);
    double* zs = grown(s.z, capacity);
    double* sqs = grown(s.squared, capacity);
    double* rs = grown(s.r, capacity);
    double* fcs = grown(s.fc, capacity);
    double* dfcs = grown(s.dfc, capacity);
    int64_t* sps = grown(s.species, capacity);
    int64_t* entries = grown(s.entry, capacity);

    // An entry on top of the centre (another atom at its position) has no
    // direction: the functions have no derivative there, and it adds none.
    std::size_t m = 0;
    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled_at(setup.control, e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const double squared = view.squared_distances[e];
        const double r = std::sqrt(squared);
        if (r == 0.0) {
            continue;
        }
        const double angle = kPi * r / r_cut;
        const double* v = view.vectors + 3 * e;
        xs[m] = v[0];
        ys[m] = v[1];
        zs[m] = v[2];
        sqs[m] = squared;
        rs[m] = r;
        fcs[m] = 0.5 * (std::cos(angle) + 1.0);
        dfcs[m] = -half_pi_over_cut * std::sin(angle);
        sps[m] = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        entries[m] = e;
        ++m;
    }
    if (m == 0) {
        return;
    }
    const long double grad_values = static_cast<long double>(m) * static_cast<long double>(stride);
    if (s.grad.size() < m * stride) {
        holding_in_memory({"ACSF gradient scratch", "values", 8.0}, grad_values,
                          [&] { s.grad.resize(m * stride); });
    }
    double* grad = s.grad.data();
    std::fill(grad, grad + m * stride, 0.0);

    // Radial functions: d v / d d = (v'(r) / r) d.
    const int64_t n_g2 = opt.n_g2;
    const int64_t n_g3 = opt.n_g3;
    const double* g2 = opt.g2_params.data();
    const double* g3 = opt.g3_params.data();
    for (std::size_t q = 0; q < m; ++q) {
        double* own = grad + q * stride + 3 * F + static_cast<std::size_t>(sps[q] * setup.radial_width);
        const double r = rs[q];
        const double fc = fcs[q];
        const double dfc = dfcs[q];
        own[0] = dfc / r;
        for (int64_t k = 0; k < n_g2; ++k) {
            const double eta = g2[2 * k];
            const double d = r - g2[2 * k + 1];
            own[1 + k] = (std::exp(-eta * d * d) * (dfc - 2.0 * eta * d * fc)) / r;
        }
        for (int64_t k = 0; k < n_g3; ++k) {
            const double kappa = g3[k];
            own[1 + n_g2 + k] = (std::cos(r * kappa) * dfc - kappa * std::sin(r * kappa) * fc) / r;
        }
    }

    if (setup.angular && m >= 2) {
        const std::size_t n4 = static_cast<std::size_t>(opt.n_g4);
        const std::size_t n5 = static_cast<std::size_t>(opt.n_g5);
        const int64_t angular_width = opt.n_g4 + opt.n_g5;
        const int64_t angular_start = setup.n_species * setup.radial_width;
        const std::size_t n_powers = setup.powers.size();
        const std::size_t n_etas = setup.cache.unique_etas.size();
        const std::size_t n_g5_etas = setup.g5_etas.size();
        double* g5_factors = grown(s.g5_factors, n_g5_etas * m);
        for (std::size_t u = 0; u < n_g5_etas; ++u) {
            for (std::size_t q = 0; q < m; ++q) {
                g5_factors[u * m + q] = std::exp(-setup.g5_etas[u] * sqs[q]);
            }
        }
        double* powers = grown(s.powers, std::max<std::size_t>(n_powers, 1));
        double* slopes = grown(s.power_slopes, std::max<std::size_t>(n_powers, 1));
        double* exps = grown(s.exps, std::max<std::size_t>(std::max(n_etas, n_g5_etas), 1));
        double* tx = grown(s.tx, std::max<std::size_t>(n4 + n5, 1));
        double* tpx = grown(s.tpx, std::max<std::size_t>(n4 + n5, 1));
        int64_t* block_of = grown(s.block_of, static_cast<std::size_t>(setup.n_species));
        const double* etas = setup.cache.unique_etas.data();
        const uint64_t* g4_eta_of = setup.cache.eta_index.data();

        for (std::size_t k = 0; k + 1 < m; ++k) {
            throw_if_cancelled(setup.control);
            const double dk[3] = {xs[k], ys[k], zs[k]};
            const double rk = rs[k];
            const double fck = fcs[k];
            const double dfck = dfcs[k];
            for (int64_t t = 0; t < setup.n_species; ++t) {
                const int64_t a = std::min(sps[k], t);
                const int64_t b = std::max(sps[k], t);
                block_of[t] = angular_start + (a + b * (b + 1) / 2) * angular_width;
            }
            double* const grad_k = grad + k * stride;
            for (std::size_t j = k + 1; j < m; ++j) {
                const double dj[3] = {xs[j], ys[j], zs[j]};
                const double rj = rs[j];
                const double fcj = fcs[j];
                const double dfcj = dfcs[j];
                // As the row kernel: rounding can push collinear neighbours
                // just past +-1. There cos is at its extreme and its
                // derivative is zero.
                double cos_angle = (dk[0] * dj[0] + dk[1] * dj[1] + dk[2] * dj[2]) / (rj * rk);
                const bool flat = !(-1.0 < cos_angle && cos_angle < 1.0);
                cos_angle = (-1.0 < cos_angle) ? cos_angle : -1.0;
                cos_angle = (cos_angle < 1.0) ? cos_angle : 1.0;
                for (std::size_t u = 0; u < n_powers; ++u) {
                    const double lambda = setup.powers[u].second;
                    const double base = (1.0 + lambda * cos_angle) * 0.5;
                    const unsigned n = setup.power_exponent[u];
                    double power;
                    double slope;
                    if (n == 1U) {
                        power = base;
                        slope = 1.0;
                    } else if (n > 1U) {
                        power = integer_power(base, n);
                        slope = n == 2U ? base : integer_power(base, n - 1U);
                    } else {
                        power = std::pow(base, setup.powers[u].first);
                        slope = std::pow(base, tables.zeta_minus_one[u]);
                    }
                    powers[u] = 2.0 * power;
                    // 0 x T keeps the NaN of a negative base at a flat angle.
                    slopes[u] = flat ? 0.0 * power : tables.zeta_lambda[u] * slope;
                }
                double* const grad_j = grad + j * stride;
                const auto col = static_cast<std::size_t>(block_of[sps[j]]);
                const double rjrk = rj * rk;
                const double self_cos_j = cos_angle / (rj * rj);
                const double self_cos_k = cos_angle / (rk * rk);
                const double n_cut = fck * fcj;
                const auto targets_at = [&](std::size_t c0) {
                    return PairTargets{grad_j + 3 * F + c0, grad_k + 3 * F + c0,
                                       {grad_j + c0, grad_j + F + c0, grad_j + 2 * F + c0},
                                       {grad_k + c0, grad_k + F + c0, grad_k + 2 * F + c0}};
                };
                if (n4 > 0) {
                    const double ux = dj[0] - dk[0];
                    const double uy = dj[1] - dk[1];
                    const double uz = dj[2] - dk[2];
                    const double rjk_sq = ux * ux + uy * uy + uz * uz;
                    const double rjk = std::sqrt(rjk_sq);
                    if (rjk <= r_cut) {
                        const double angle = rjk * kPi / r_cut;
                        const double fc_jk = 0.5 * (std::cos(angle) + 1.0);
                        const double dfc_jk = -half_pi_over_cut * std::sin(angle);
                        const double s3 = sqs[j] + sqs[k] + rjk_sq;
                        for (std::size_t u = 0; u < n_etas; ++u) {
                            exps[u] = std::exp(-etas[u] * s3);
                        }
                        for (std::size_t l = 0; l < n4; ++l) {
                            const double x = exps[g4_eta_of[l]];
                            tx[l] = powers[setup.g4_power_of[l]] * x;
                            tpx[l] = slopes[setup.g4_power_of[l]] * x;
                        }
                        const double d = fc_jk * n_cut;
                        // Two entries at one place have r_jk 0, where fc_jk
                        // is flat.
                        const double g = rjk > 0.0 ? (n_cut * dfc_jk) / rjk : 0.0;
                        const double h_j = (fck * fc_jk * dfcj) / rj + g;
                        const double h_k = (fcj * fc_jk * dfck) / rk + g;
                        add_pair_functions(n4, tx, tpx, tables.g4_two_eta.data(), tables.g4_four_eta.data(), d,
                                           d / rjrk, g, d * self_cos_j, d * self_cos_k, h_j, h_k, dj, dk,
                                           targets_at(col));
                    }
                }
                if (n5 > 0) {
                    for (std::size_t u = 0; u < n_g5_etas; ++u) {
                        exps[u] = g5_factors[u * m + j] * g5_factors[u * m + k];
                    }
                    for (std::size_t l = 0; l < n5; ++l) {
                        const double y = exps[setup.g5_eta_of[l]];
                        tx[l] = powers[setup.g5_power_of[l]] * y;
                        tpx[l] = slopes[setup.g5_power_of[l]] * y;
                    }
                    add_pair_functions(n5, tx, tpx, nullptr, tables.g5_two_eta.data(), n_cut, n_cut / rjrk, 0.0,
                                       n_cut * self_cos_j, n_cut * self_cos_k, (fck * dfcj) / rj, (fcj * dfck) / rk,
                                       dj, dk, targets_at(col + n4));
                }
            }
        }
    }

    // Each entry's derivative: its vector part plus the coefficient of its
    // own vector times that vector.
    for (std::size_t q = 0; q < m; ++q) {
        double* __restrict g = grad + q * stride;
        const double* __restrict own = g + 3 * F;
        const double v[3] = {xs[q], ys[q], zs[q]};
        for (std::size_t a = 0; a < 3; ++a) {
            double* __restrict ga = g + a * F;
            const double va = v[a];
            for (std::size_t f = 0; f < F; ++f) {
                ga[f] += own[f] * va;
            }
        }
        sink.add_entry(entries[q], g);
    }
}

void centre_gradients_baseline(const BlockSetup& setup, const DerivativeTables& tables, int64_t i, EntrySink& sink) {
    centre_gradients_body<false>(setup, tables, i, sink);
}

__attribute__((target("avx2"))) void centre_gradients_avx2(const BlockSetup& setup, const DerivativeTables& tables,
                                                           int64_t i, EntrySink& sink) {
    centre_gradients_body<true>(setup, tables, i, sink);
}

// What one structure's centres share.
struct StructureGradients {
    StructureGradients(const AcsfOptions& options, const AcsfG4Cache& cache, const NeighborList& list,
                       const StructureBatch& view, const ComputeControl* control)
        : setup(options, cache, list, view, control), tables(setup) {}

    BlockSetup setup;
    DerivativeTables tables;
};

}  // namespace

GradientResult AcsfCalculator::compute_gradients(const StructureBatch& batch, ComputeControl& control,
                                                 bool summed) const {
    const AcsfG4Cache cache = build_acsf_g4_cache(options_);
    GradientRequest request;
    request.width = feature_count();
    request.reach = options_.r_cut;
    request.num_threads = options_.num_threads;
    request.summed = summed;
    request.non_finite_message = kNonFiniteGradients;
    // Only an angular function with a fractional zeta and |lambda| above 1
    // has NaNs of its own; without one the columns are not listed.
    const auto own_nan = [&](const double* triples, int64_t count) {
        for (int64_t l = 0; l < count; ++l) {
            const double zeta = triples[3 * l + 1];
            if (zeta != std::floor(zeta) && std::fabs(triples[3 * l + 2]) > 1.0) {
                return true;
            }
        }
        return false;
    };
    if (own_nan(options_.g4_params.data(), options_.n_g4) || own_nan(options_.g5_params.data(), options_.n_g5)) {
        holding_in_memory({"ACSF NaN columns", "columns", 1.0}, static_cast<long double>(request.width),
                          [&] { request.nan_columns.resize(static_cast<std::size_t>(request.width)); });
        for (int64_t c = 0; c < request.width; ++c) {
            request.nan_columns[static_cast<std::size_t>(c)] = acsf_nan_is_the_functions_own(options_, c) ? 1 : 0;
        }
    }
    const bool four = have_four_lanes();
    return compute_atom_row_gradients(
        batch, control, request, [&](const StructureBatch& view, const NeighborList& list) {
            auto state = std::make_shared<const StructureGradients>(options_, cache, list, view, &control);
            return [state, four](int64_t i, double* row, EntrySink& sink) {
                acsf_kernel::compute_centre(state->setup, i, row);
                (four ? centre_gradients_avx2 : centre_gradients_baseline)(state->setup, state->tables, i, sink);
            };
        });
}

}  // namespace zentravolix
