// Options checks, the radial basis built once per calculator, and the order
// of work of a compute call.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "acsf/vestra_mlff.hpp"
#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/numbers.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "core/spherical_bessel.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidRadialAngular = "invalid Vestra-MLFF radial or angular parameters";
constexpr int kRuleOrder = 240;
constexpr int kRuleHalf = 120;

// Building the basis evaluates j_l about 300 times for every zero sought (the
// scan, 64 bisections and 240 quadrature nodes), and one evaluation of degree
// l costs about 1 + l/4 times one of degree 0. Summed over the degrees, the
// whole is n_radial (l_max + 1)(l_max + 8) units of about a microsecond each
// (an eighth of the cost of one degree-0 zero); above this many units the
// constructor would take more than about a second.
constexpr int64_t kMaxBasisWork = int64_t{1} << 20;

// One row of `columns` float64 values: beyond a signed 64-bit byte count no
// allocation can ever hold it (a result array then cannot even be described).
constexpr HeldKind kVestraRow{"Vestra-MLFF row", "values", sizeof(double)};
// The zeros (n_radial per degree) and the norms (at most as many).
constexpr HeldKind kVestraTables{"Vestra-MLFF radial basis tables", "values", 2 * sizeof(double)};

void require_row_bytes(int64_t columns) {
    held_elements<double>(kVestraRow, static_cast<long double>(columns), columns);
}

// What the options alone fix of the sizes, refused before anything is built.
// Degree 0 keeps all n_radial functions (its zeros k pi are the smallest of
// every degree) and each other degree at least one, so the row has at least
// the columns counted here; the exact count follows from the basis.
void check_vestra_sizes(const VestraMlffOptions& o) {
    const auto mul = [](int64_t a, int64_t b) { return checked_mul(a, b, kInvalidRadialAngular); };
    const auto add = [](int64_t a, int64_t b) { return checked_add(a, b, kInvalidRadialAngular); };
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t n = o.n_radial;
    const int64_t degrees = static_cast<int64_t>(o.l_max) + 1;
    int64_t fewest_columns = 0;
    if (o.include_radial) {
        fewest_columns = mul(S, n);
    }
    if (o.include_angular) {
        const int64_t k0 = mul(S, n);
        const int64_t degree_zero = mul(k0, add(k0, 1)) / 2;
        const int64_t other_degrees = mul(degrees - 1, mul(S, S + 1) / 2);
        fewest_columns = add(fewest_columns, add(degree_zero, other_degrees));
    }
    require_row_bytes(fewest_columns);
    const int64_t table_values = held_product(kVestraTables, degrees, n);
    held_elements<double>(kVestraTables, static_cast<long double>(table_values), held_product(kVestraTables, table_values, 2));
    if (mul(mul(n, degrees), degrees + 7) > kMaxBasisWork) {
        throw_invalid(kInvalidRadialAngular);
    }
}

}  // namespace

GaussLegendreRule gauss_legendre_240() {
    GaussLegendreRule rule;
    rule.nodes.assign(kRuleOrder, 0.0);
    rule.weights.assign(kRuleOrder, 0.0);
    for (int i = 1; i <= kRuleHalf; ++i) {
        double z = std::cos(kPi * (static_cast<double>(i) - 0.25) / (static_cast<double>(kRuleOrder) + 0.5));
        double z_new = z;
        double d = 0.0;
        for (int step = 1; step <= 100; ++step) {
            double p_prev = 1.0;  // P_(n-2)
            double p = z;         // P_(n-1), then P_n
            for (int n = 2; n <= kRuleOrder; ++n) {
                const double next = ((static_cast<double>(2 * n - 1) * z) * p - static_cast<double>(n - 1) * p_prev) /
                                    static_cast<double>(n);
                p_prev = p;
                p = next;
            }
            d = ((z * p - p_prev) * static_cast<double>(kRuleOrder)) / (z * z - 1.0);
            z_new = z - p / d;
            if (std::fabs(z_new - z) < 3e-14) {
                break;
            }
            z = z_new;
        }
        const double w = 2.0 / ((1.0 - z_new * z_new) * (d * d));
        rule.nodes[static_cast<std::size_t>(i - 1)] = -z_new;
        rule.nodes[static_cast<std::size_t>(kRuleOrder - i)] = z_new;
        rule.weights[static_cast<std::size_t>(i - 1)] = w;
        rule.weights[static_cast<std::size_t>(kRuleOrder - i)] = w;
    }
    return rule;
}

std::vector<double> spherical_bessel_zeros(int l, int32_t count) {
    constexpr double step = 0.39269908169872414;  // pi / 8
    // j_l has no zero below l + 1/2 (the first zero of J_nu lies beyond nu),
    // and there it can underflow to exactly 0 for large degrees: only its
    // (positive) sign matters, so it is not evaluated. Zeros are more than
    // pi apart, so a step of pi/8 never holds two of them.
    const double no_zero_below = static_cast<double>(l) + 0.5;
    const auto sign_probe = [&](double x) { return x <= no_zero_below ? 1.0 : spherical_bessel_j(l, x); };
    const double limit = (static_cast<double>(l) + static_cast<double>(count) + 8.0) * kPi;
    std::vector<double> zeros;
    double prev = sign_probe(1e-4);
    double x = 0.39279908169872413;  // 1e-4 + pi/8
    while (static_cast<int64_t>(zeros.size()) < count && x < limit) {
        const double cur = sign_probe(x);
        if (prev == 0.0 || (cur != 0.0 && (prev < 0.0) != (cur < 0.0))) {
            double a = x - step;
            double b = x;
            double fa = spherical_bessel_j(l, a);  // j_l(a), kept while a stays
            for (int it = 0; it < 64; ++it) {
                const double mid = (a + b) * 0.5;
                const double fm = spherical_bessel_j(l, mid);
                // Signs, not the product, which could underflow next to the zero.
                if (fm == 0.0 || fa == 0.0 || (fm < 0.0) != (fa < 0.0)) {
                    b = mid;
                } else {
                    a = mid;
                    fa = fm;
                }
            }
            zeros.push_back((a + b) * 0.5);
        }
        x += step;
        prev = cur;
    }
    if (static_cast<int64_t>(zeros.size()) < count) {
        throw std::runtime_error("could not construct Vestra-MLFF radial basis zeros");
    }
    return zeros;
}

VestraRadialBasis build_vestra_radial_basis(double r_cut, int32_t n_radial, int32_t l_max) {
    const int64_t degrees = checked_add(static_cast<int64_t>(l_max), 1, kInvalidRadialAngular);
    VestraRadialBasis basis;
    // Grown degree by degree: the memory follows the work actually done.
    for (int64_t l = 0; l < degrees; ++l) {
        basis.bessel_zeros.push_back(spherical_bessel_zeros(static_cast<int>(l), n_radial));
    }
    double z_max = basis.bessel_zeros[0].back();
    for (const auto& zeros : basis.bessel_zeros) {
        z_max = std::min(z_max, zeros.back());
    }
    const GaussLegendreRule rule = gauss_legendre_240();
    const double half = r_cut / 2.0;
    basis.radial_counts.reserve(static_cast<std::size_t>(degrees));
    basis.radial_norms.reserve(static_cast<std::size_t>(degrees));
    for (int64_t l = 0; l < degrees; ++l) {
        const std::vector<double>& zeros = basis.bessel_zeros[static_cast<std::size_t>(l)];
        const int32_t kept = static_cast<int32_t>(
            std::count_if(zeros.begin(), zeros.end(), [&](double z) { return z <= z_max; }));
        const int32_t count = std::max<int32_t>(kept, 1);
        std::vector<double> norms(static_cast<std::size_t>(count));
        for (int32_t k = 0; k < count; ++k) {
            const double z = zeros[static_cast<std::size_t>(k)];
            double sum = 0.0;
            for (int i = 0; i < kRuleOrder; ++i) {
                const double xi = (1.0 + rule.nodes[static_cast<std::size_t>(i)]) * half;
                const double j = spherical_bessel_j(static_cast<int>(l), (z * xi) / r_cut);
                sum += ((((half * rule.weights[static_cast<std::size_t>(i)]) * xi) * xi) * j) * j;
            }
            norms[static_cast<std::size_t>(k)] = std::sqrt(sum);
        }
        basis.radial_counts.push_back(count);
        basis.radial_norms.push_back(std::move(norms));
    }
    return basis;
}

void check_vestra_options(const VestraMlffOptions& o) {
    if (o.species.empty()) {
        throw_invalid("Vestra-MLFF species must not be empty");
    }
    if (!is_finite_value(o.r_cut) || !(o.r_cut > 0.0) || o.n_radial < 1 || o.l_max < 0) {
        throw_invalid(kInvalidRadialAngular);
    }
    if (static_cast<uint32_t>(o.cutoff_function) > 3u) {
        throw_invalid("invalid Vestra-MLFF cutoff function");
    }
    const auto weight_ok = [](double w) { return is_finite_value(w) && w >= 0.0; };
    if (!weight_ok(o.radial_weight) || !weight_ok(o.angular_weight)) {
        throw_invalid("Vestra-MLFF weights must be finite and non-negative");
    }
    if (std::any_of(o.species.begin(), o.species.end(), [](int32_t z) { return z <= 0; })) {
        throw_invalid("Vestra-MLFF species must be positive");
    }
    (void)build_species_index(o.species);  // "species must not contain duplicates"
    if (!o.include_radial && !o.include_angular) {
        throw_invalid("at least one Vestra-MLFF descriptor block must be enabled");
    }
    check_vestra_sizes(o);
}

int64_t vestra_feature_count(const VestraMlffOptions& o, const std::vector<int32_t>& radial_counts) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    int64_t total = 0;
    if (o.include_radial) {
        total = checked_mul(S, radial_counts.at(0), kInvalidRadialAngular);
    }
    if (o.include_angular) {
        for (int32_t count : radial_counts) {
            const int64_t K = checked_mul(S, count, kInvalidRadialAngular);
            const int64_t pairs = checked_mul(K, checked_add(K, 1, kInvalidRadialAngular), kInvalidRadialAngular) / 2;
            total = checked_add(total, pairs, kInvalidRadialAngular);
        }
    }
    return total;
}

VestraMlffCalculator::VestraMlffCalculator(const VestraMlffOptions& options)
    : CalculatorBase("Vestra-MLFF calculator is closed", ClosedOrder::lock_then_closed), options_(options) {
    check_vestra_options(options_);
    basis_ = build_vestra_radial_basis(options_.r_cut, options_.n_radial, options_.l_max);
    feature_count_ = vestra_feature_count(options_, basis_.radial_counts);
    require_row_bytes(feature_count_);
}

void VestraMlffCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const {
    const SpeciesIndexMap index = build_species_index(options_.species);
    // The batch checks guarantee that every number is in the species list.
    std::vector<int32_t> atom_species(to_size(batch.n_atoms));
    for (int64_t a = 0; a < batch.n_atoms; ++a) {
        atom_species[to_size(a)] = index.at(batch.numbers[a]);
    }
    const NeighborList list =
        build_batch_neighbor_list(batch, &control, options_.num_threads, false, true, options_.r_cut);
    const VestraShared shared{*this, batch, list, atom_species, control, rows};
    if (batch.n_structures == 1) {
        // One structure: its atoms are split over the threads, and it is
        // counted once they are all done. Each row is its atom's alone.
        parallel_for_static(batch.n_atoms, options_.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                            [&](int64_t i, int, int) { vestra_compute_atoms(shared, i, i + 1); });
        control.add_completed();
        return;
    }
    // Structures are split over the threads; each structure's atoms run on one.
    parallel_for_static(batch.n_structures, options_.num_threads, &control,
                        {.count_completed = true, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            vestra_compute_atoms(shared, batch.offsets[s], batch.offsets[s + 1]);
                        });
}

}  // namespace zentravolix
