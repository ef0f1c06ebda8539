#include "acsf/acsf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/parallel.hpp"
#include "core/roads.hpp"
#include "core/species.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid ACSF parameters";
constexpr double kPi = 3.141592653589793;

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return is_finite_value(v); });
}

// Length of a flattened parameter list for `count` functions of `width`
// values each; a count that only matches through wrap-around is refused.
bool length_matches(const std::vector<double>& values, int64_t count, int64_t width) {
    const int64_t expected = checked_mul(count, width, kInvalidParameters);
    return static_cast<uint64_t>(expected) == static_cast<uint64_t>(values.size());
}

// Triples (eta, zeta, lambda): eta and zeta must both be positive.
bool triples_positive(const std::vector<double>& params) {
    for (std::size_t l = 0; l + 2 < params.size(); l += 3) {
        if (!(params[l] > 0.0) || !(params[l + 1] > 0.0)) {
            return false;
        }
    }
    return true;
}

double cutoff_value(double r, double r_cut) { return 0.5 * (std::cos(kPi * r / r_cut) + 1.0); }

// Integer zetas up to this are powers by repeated squaring.
constexpr double kLargestMultipliedZeta = 64.0;

// base^n for 1 <= n <= 64 by repeated squaring: at most a dozen products,
// against a pow call that dominated the pair loop. zeta 1 is base itself and
// zeta 2 base * base, as before.
inline double integer_power(double base, unsigned n) {
    double result = 1.0;
    double factor = base;
    for (;;) {
        if ((n & 1U) != 0U) {
            result *= factor;  // the first product, by 1.0, is exact
        }
        n >>= 1U;
        if (n == 0U) {
            return result;
        }
        factor *= factor;
    }
}

inline double angular_power(double base, double zeta) {
    if (zeta == 1.0) {
        return base;
    }
    if (zeta <= kLargestMultipliedZeta && zeta == std::floor(zeta)) {
        return integer_power(base, static_cast<unsigned>(zeta));
    }
    return std::pow(base, zeta);
}

struct AcsfNeighbor {
    double x;
    double y;
    double z;
    double squared_distance;
    double r;
    double fc;
    int64_t species;
};

// Lives as long as its thread and is shared by every call on it; every value
// is rewritten before it is read, so nothing carries over between centres.
struct AcsfScratch {
    std::vector<AcsfNeighbor> records;
    // exp(-eta r^2) of every record for every distinct G5 eta, record-major:
    // a G5 pair's exponential is the product of its two neighbours' factors.
    std::vector<double> g5_factors;
    std::vector<double> eta_table;
    std::vector<double> power_table;
};

AcsfScratch& thread_scratch() {
    thread_local AcsfScratch scratch;
    return scratch;
}

// Everything the body of one centre reads, prepared once per block.
struct BlockSetup {
    const AcsfOptions& options;
    const AcsfG4Cache& cache;
    const NeighborList& list;
    std::vector<int32_t> atom_species;  // species index of every atom of the view
    int64_t n_species = 0;
    int64_t radial_width = 0;
    int64_t feature_count = 0;
    bool angular = false;
    bool use_eta_table = false;
    bool use_power_table = false;
    std::vector<double> g5_etas;        // distinct G5 etas, in first-seen order
    std::vector<std::size_t> g5_eta_of;  // per G5 function, its entry of g5_etas
};

void compute_centre(const BlockSetup& setup, int64_t i, double* row) {
    const AcsfOptions& opt = setup.options;
    const AcsfG4Cache& cache = setup.cache;
    const NeighborView view = neighbors_of(setup.list, i);
    std::fill(row, row + setup.feature_count, 0.0);

    const double r_cut = opt.r_cut;
    const int64_t n_g2 = opt.n_g2;
    const int64_t n_g3 = opt.n_g3;
    const int64_t n_g4 = opt.n_g4;
    const int64_t n_g5 = opt.n_g5;
    const double* g2 = opt.g2_params.data();
    const double* g3 = opt.g3_params.data();

    AcsfScratch& scratch = thread_scratch();
    std::vector<AcsfNeighbor>& records = scratch.records;
    if (setup.angular) {
        records.clear();
        records.reserve(static_cast<std::size_t>(view.count));
    }

    for (int64_t e = 0; e < view.count; ++e) {
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const int64_t s = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        const double squared = view.squared_distances[e];
        const double r = std::sqrt(squared);
        const double fc = cutoff_value(r, r_cut);
        double* block = row + s * setup.radial_width;
        block[0] += fc;
        for (int64_t k = 0; k < n_g2; ++k) {
            const double eta = g2[2 * k];
            const double d = r - g2[2 * k + 1];
            block[1 + k] += std::exp(-eta * d * d) * fc;
        }
        double* g3_block = block + 1 + n_g2;
        for (int64_t k = 0; k < n_g3; ++k) {
            g3_block[k] += std::cos(r * g3[k]) * fc;
        }
        // A neighbour on top of the centre has no direction and forms no pair.
        if (setup.angular && r != 0.0) {
            const double* v = view.vectors + 3 * e;
            records.push_back({v[0], v[1], v[2], squared, r, fc, s});
        }
    }
    if (!setup.angular) {
        return;
    }

    const double* g4 = opt.g4_params.data();
    const double* g5 = opt.g5_params.data();
    const std::size_t n_etas = cache.unique_etas.size();
    const std::size_t n_pairs = cache.unique_zeta_lambda.size();
    if (setup.use_eta_table && scratch.eta_table.size() < n_etas) {
        scratch.eta_table.resize(n_etas);
    }
    if (setup.use_power_table && scratch.power_table.size() < n_pairs) {
        scratch.power_table.resize(n_pairs);
    }
    double* eta_table = scratch.eta_table.data();
    double* power_table = scratch.power_table.data();
    const uint64_t* eta_index = cache.eta_index.data();
    const uint64_t* pair_index = cache.pair_index.data();
    const int64_t angular_start = setup.n_species * setup.radial_width;
    const int64_t angular_width = n_g4 + n_g5;

    const std::size_t m = records.size();
    const std::size_t n_g5_etas = setup.g5_etas.size();
    if (n_g5 > 0) {
        std::vector<double>& factors = scratch.g5_factors;
        if (factors.size() < m * n_g5_etas) {
            factors.resize(m * n_g5_etas);
        }
        for (std::size_t k = 0; k < m; ++k) {
            for (std::size_t u = 0; u < n_g5_etas; ++u) {
                factors[k * n_g5_etas + u] = std::exp(-setup.g5_etas[u] * records[k].squared_distance);
            }
        }
    }
    const double* g5_factors = scratch.g5_factors.data();
    const std::size_t* g5_eta_of = setup.g5_eta_of.data();
    for (std::size_t k = 0; k < m; ++k) {
        const AcsfNeighbor& pk = records[k];
        for (std::size_t j = k + 1; j < m; ++j) {
            const AcsfNeighbor& pj = records[j];
            double cos_angle = (pk.x * pj.x + pk.y * pj.y + pk.z * pj.z) / (pj.r * pk.r);
            // Rounding can push collinear neighbours just past +-1, which a
            // non-integer zeta would turn into NaN.
            cos_angle = std::min(1.0, std::max(-1.0, cos_angle));
            const double n_cut = pk.fc * pj.fc;
            const int64_t a = std::min(pk.species, pj.species);
            const int64_t b = std::max(pk.species, pj.species);
            double* col = row + angular_start + (a + b * (b + 1) / 2) * angular_width;

            if (n_g4 > 0) {
                const double dx = pj.x - pk.x;
                const double dy = pj.y - pk.y;
                const double dz = pj.z - pk.z;
                const double rjk_sq = dx * dx + dy * dy + dz * dz;
                const double rjk = std::sqrt(rjk_sq);
                if (rjk <= r_cut) {
                    const double s3 = pj.squared_distance + pk.squared_distance + rjk_sq;
                    if (setup.use_eta_table) {
                        for (std::size_t u = 0; u < n_etas; ++u) {
                            eta_table[u] = std::exp(-cache.unique_etas[u] * s3);
                        }
                    }
                    const double fc_jk = 0.5 * (std::cos(rjk * kPi / r_cut) + 1.0);
                    const double d = fc_jk * n_cut;
                    // Only G4 reads the power table, so pairs beyond the
                    // cutoff need not fill it.
                    if (setup.use_power_table) {
                        for (std::size_t u = 0; u < n_pairs; ++u) {
                            const auto [zeta, lambda] = cache.unique_zeta_lambda[u];
                            power_table[u] = angular_power((1.0 + lambda * cos_angle) * 0.5, zeta);
                        }
                    }
                    for (int64_t l = 0; l < n_g4; ++l) {
                        const double* p = g4 + 3 * l;
                        const double t = setup.use_power_table
                                             ? power_table[pair_index[l]]
                                             : angular_power((1.0 + p[2] * cos_angle) * 0.5, p[1]);
                        const double x = setup.use_eta_table ? eta_table[eta_index[l]] : std::exp(-p[0] * s3);
                        col[l] += ((2.0 * t) * x) * d;
                    }
                }
            }
            if (n_g5 > 0) {
                const double* factors_k = g5_factors + k * n_g5_etas;
                const double* factors_j = g5_factors + j * n_g5_etas;
                double* g5_col = col + n_g4;
                for (int64_t l = 0; l < n_g5; ++l) {
                    const double* p = g5 + 3 * l;
                    const double t = angular_power((1.0 + p[2] * cos_angle) * 0.5, p[1]);
                    // exp(-eta (r_j^2 + r_k^2)) as the product of the two
                    // neighbours' factors.
                    const std::size_t u = g5_eta_of[l];
                    const double x = factors_j[u] * factors_k[u];
                    g5_col[l] += ((2.0 * t) * x) * n_cut;
                }
            }
        }
    }
}

}  // namespace

int64_t acsf_feature_count(const AcsfOptions& o) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t radial = checked_add(checked_add(o.n_g2, o.n_g3, kInvalidParameters), 1, kInvalidParameters);
    const int64_t angular = checked_add(o.n_g4, o.n_g5, kInvalidParameters);
    const int64_t radial_columns = checked_mul(S, radial, kInvalidParameters);
    const int64_t angular_columns =
        checked_mul(checked_mul(S, angular, kInvalidParameters), S + 1, kInvalidParameters) / 2;
    return checked_add(radial_columns, angular_columns, kInvalidParameters);
}

void check_acsf_parameters(const AcsfOptions& o) {
    const bool counts_ok = is_finite_value(o.r_cut) && o.r_cut > 0.0 && o.n_g2 >= 0 && o.n_g3 >= 0 &&
                           o.n_g4 >= 0 && o.n_g5 >= 0;
    if (!counts_ok || !length_matches(o.g2_params, o.n_g2, 2) || !length_matches(o.g3_params, o.n_g3, 1) ||
        !length_matches(o.g4_params, o.n_g4, 3) || !length_matches(o.g5_params, o.n_g5, 3) ||
        o.num_threads < 0) {
        invalid(kInvalidParameters);
    }
    if (!all_finite(o.g2_params)) {
        invalid("ACSF parameters must be finite");
    }
    for (int64_t k = 0; k < o.n_g2; ++k) {
        if (!(o.g2_params[static_cast<std::size_t>(2 * k)] > 0.0)) {
            invalid("ACSF G2 eta parameters must be positive");
        }
    }
    if (!all_finite(o.g4_params)) {
        invalid("ACSF parameters must be finite");
    }
    if (!triples_positive(o.g4_params)) {
        invalid("ACSF G4 eta and zeta parameters must be positive");
    }
    if (!all_finite(o.g3_params)) {
        invalid("ACSF parameters must be finite");
    }
    if (!all_finite(o.g5_params)) {
        invalid("ACSF parameters must be finite");
    }
    if (!triples_positive(o.g5_params)) {
        invalid("ACSF G5 eta and zeta parameters must be positive");
    }
}

AcsfG4Cache build_acsf_g4_cache(const AcsfOptions& o) {
    AcsfG4Cache cache;
    if (o.n_g4 <= 0) {
        return cache;
    }
    const std::size_t n = static_cast<std::size_t>(o.n_g4);
    cache.eta_index.resize(n);
    cache.pair_index.resize(n);
    for (std::size_t l = 0; l < n; ++l) {
        const double eta = o.g4_params[3 * l];
        const std::pair<double, double> zeta_lambda{o.g4_params[3 * l + 1], o.g4_params[3 * l + 2]};
        auto eta_at = std::find(cache.unique_etas.begin(), cache.unique_etas.end(), eta);
        if (eta_at == cache.unique_etas.end()) {
            cache.unique_etas.push_back(eta);
            eta_at = cache.unique_etas.end() - 1;
        }
        cache.eta_index[l] = static_cast<uint64_t>(eta_at - cache.unique_etas.begin());
        auto pair_at = std::find(cache.unique_zeta_lambda.begin(), cache.unique_zeta_lambda.end(), zeta_lambda);
        if (pair_at == cache.unique_zeta_lambda.end()) {
            cache.unique_zeta_lambda.push_back(zeta_lambda);
            pair_at = cache.unique_zeta_lambda.end() - 1;
        }
        cache.pair_index[l] = static_cast<uint64_t>(pair_at - cache.unique_zeta_lambda.begin());
    }
    return cache;
}

bool compute_acsf_block(const StructureBatch& view, const AcsfOptions& options, const NeighborList& list,
                        double* first_row, ComputeControl& control, bool parallel, const AcsfG4Cache& cache) {
    BlockSetup setup{options, cache, list, {}, 0, 0, 0, false, false, false, {}, {}};
    setup.n_species = static_cast<int64_t>(options.species.size());
    setup.radial_width = 1 + options.n_g2 + options.n_g3;
    setup.feature_count = acsf_feature_count(options);
    setup.angular = options.n_g4 > 0 || options.n_g5 > 0;
    setup.use_eta_table = static_cast<int64_t>(cache.unique_etas.size()) < options.n_g4;
    setup.use_power_table = static_cast<int64_t>(cache.unique_zeta_lambda.size()) < options.n_g4;

    for (int64_t l = 0; l < options.n_g5; ++l) {
        const double eta = options.g5_params[static_cast<std::size_t>(3 * l)];
        const auto at = std::find(setup.g5_etas.begin(), setup.g5_etas.end(), eta);
        setup.g5_eta_of.push_back(static_cast<std::size_t>(at - setup.g5_etas.begin()));
        if (at == setup.g5_etas.end()) {
            setup.g5_etas.push_back(eta);
        }
    }

    const SpeciesIndexMap index = build_species_index(options.species);
    const int64_t first = view.offsets[0];
    const int64_t last = view.offsets[1];
    // Neighbour indices run over the atoms of the view; the batch checks
    // guarantee that every number is in the species list.
    setup.atom_species.resize(static_cast<std::size_t>(view.n_atoms));
    for (int64_t a = 0; a < view.n_atoms; ++a) {
        setup.atom_species[static_cast<std::size_t>(a)] = index.at(view.numbers[a]);
    }

    const int64_t n_centres = last - first;
    const int64_t width = setup.feature_count;
    if (parallel) {
        // Each centre writes its own row: claimed in chunks, and a few
        // dozen microseconds each, so a thread takes at least 16.
        parallel_for_static(n_centres, options.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 16,
                             .dynamic = true},
                            [&](int64_t c, int, int) { compute_centre(setup, first + c, first_row + c * width); });
        return true;
    }
    for (int64_t c = 0; c < n_centres; ++c) {
        if (control.cancelled()) {
            return false;
        }
        compute_centre(setup, first + c, first_row + c * width);
    }
    return true;
}

AcsfCalculator::AcsfCalculator(const AcsfOptions& options)
    : CalculatorBase("ACSF calculator is closed", ClosedOrder::lock_then_closed), options_(options) {}

void AcsfCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const {
    const AcsfG4Cache cache = build_acsf_g4_cache(options_);
    const int64_t width = feature_count();
    run_structure_roads(
        batch, control, options_.num_threads, options_.r_cut,
        [&](const NeighborList& list) { compute_acsf_block(batch, options_, list, rows, control, true, cache); },
        [&](int64_t s, const StructureBatch& view, const NeighborList& list) {
            return compute_acsf_block(view, options_, list, rows + batch.offsets[s] * width, control, false, cache);
        });
}

}  // namespace zentravolix
