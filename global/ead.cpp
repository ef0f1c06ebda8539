#include "global/ead.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/neighbors.hpp"
#include "core/numbers.hpp"
#include "global/structure_passes.hpp"

namespace zentravolix {

namespace {


// Arguments every check accepts can still ask for values beyond double range
// (a high degree over a small cutoff, a negative eta); such a row ends the
// call instead of coming back as inf or NaN.
constexpr const char* kNonFinite = "EAD parameters give non-finite descriptors";

constexpr HeldKind kEadRow{"EAD row", "values", sizeof(double)};
// One atom's sums: a value per monomial and radial channel.
constexpr HeldKind kEadSums{"EAD work array", "values", sizeof(double)};

bool parameters_valid(const EadParameters& p) {
    if (p.max_degree < 0 || p.max_degree > kEadMaxDegree || p.cutoff <= 0.0 || p.eta.empty() || p.rs.empty()) {
        return false;
    }
    for (double v : p.eta) {
        if (!is_finite_value(v)) {
            return false;
        }
    }
    for (double v : p.rs) {
        if (!is_finite_value(v)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<EadTerm> ead_terms(int32_t max_degree) {
    std::vector<EadTerm> terms;
    for (int32_t d = 0; d <= max_degree; ++d) {
        for (int32_t lx = 0; lx <= d; ++lx) {
            for (int32_t ly = 0; ly <= d - lx; ++ly) {
                terms.push_back(EadTerm{lx, ly, d - lx - ly, d});
            }
        }
    }
    return terms;
}

int64_t ead_width(const EadParameters& p) {
    if (p.max_degree < 0 || p.max_degree > kEadMaxDegree || p.eta.empty() || p.rs.empty()) {
        return 0;
    }
    return held_product(kEadRow, static_cast<int64_t>(p.max_degree) + 1, static_cast<int64_t>(p.eta.size()),
                        static_cast<int64_t>(p.rs.size()));
}

void check_ead_parameters(const EadParameters& p) {
    if (!parameters_valid(p)) {
        throw std::invalid_argument("invalid EAD parameters");
    }
}

// The monomials are taken of v / cutoff (every component below 1 in size)
// and carry sqrt(d! / (lx! ly! lz!)), so that the squares of one degree sum to
// (r / cutoff)^(2d) <= 1 for one neighbour. The factor that remains,
// L! / d! / cutoff^(2(L - d)), is formed from log-gamma: nothing overflows
// on the way to a result that a double can hold; a result it cannot hold
// is refused.
void compute_ead_rows(const StructureBatch& batch, ComputeControl& control, const EadParameters& p, double* out) {
    const int64_t width = ead_width(p);
    const int32_t max_degree = p.max_degree;
    const int64_t n_eta = static_cast<int64_t>(p.eta.size());
    const int64_t n_rs = static_cast<int64_t>(p.rs.size());
    const int64_t k_count = n_eta * n_rs;
    const double cutoff = p.cutoff;

    const std::vector<EadTerm> terms = ead_terms(max_degree);
    const int64_t n_terms = static_cast<int64_t>(terms.size());
    std::vector<double> coefficient(terms.size());
    for (int64_t t = 0; t < n_terms; ++t) {
        const EadTerm& term = terms[t];
        coefficient[t] = std::exp(0.5 * (std::lgamma(term.degree + 1.0) - std::lgamma(term.lx + 1.0) -
                                         std::lgamma(term.ly + 1.0) - std::lgamma(term.lz + 1.0)));
    }
    const double log_cutoff = std::log(cutoff);
    const std::size_t degrees = static_cast<std::size_t>(max_degree) + 1;
    // factor[L][d] for d <= L.
    std::vector<double> factor(degrees * degrees, 0.0);
    for (int32_t L = 0; L <= max_degree; ++L) {
        for (int32_t d = 0; d <= L; ++d) {
            factor[L * degrees + d] =
                d == L ? 1.0
                       : std::exp(std::lgamma(L + 1.0) - std::lgamma(d + 1.0) - 2.0 * (L - d) * log_cutoff);
        }
    }
    const int64_t sums = held_product(kEadSums, n_terms, k_count);

    // Each thread's sums of the atom it works on.
    struct Scratch {
        std::vector<double> acc;
        std::vector<double> radial;
        std::vector<double> degree_sums;
        std::vector<double> px, py, pz;
    };
    const auto make_scratch = [&] {
        Scratch w;
        w.acc = holding_in_memory(kEadSums, static_cast<long double>(sums),
                                  [&] { return std::vector<double>(to_size(sums)); });
        w.radial.resize(static_cast<std::size_t>(k_count));
        w.degree_sums.resize(degrees * static_cast<std::size_t>(k_count));
        w.px.resize(degrees);
        w.py.resize(degrees);
        w.pz.resize(degrees);
        return w;
    };

    // One atom's row, from its own neighbours alone.
    const auto atom_row = [&](int64_t i, const NeighborView& view, Scratch& w) {
        std::vector<double>& acc = w.acc;
        std::vector<double>& radial = w.radial;
        std::vector<double>& px = w.px;
        std::vector<double>& py = w.py;
        std::vector<double>& pz = w.pz;
        std::fill(acc.begin(), acc.end(), 0.0);
        bool any = false;
        for (int64_t k = 0; k < view.count; ++k) {
            const double d2 = view.squared_distances[k];
            if (!(d2 > 0.0)) {
                continue;
            }
            const double r = std::sqrt(d2);
            if (!(r < cutoff)) {
                continue;
            }
            any = true;
            const double fc = 0.5 * (std::cos(kPi * r / cutoff) + 1.0);
            const double z = static_cast<double>(batch.numbers[view.neighbors[k]]);
            const double* v = view.vectors + 3 * k;
            px[0] = py[0] = pz[0] = 1.0;
            for (std::size_t l = 1; l < degrees; ++l) {
                px[l] = px[l - 1] * (v[0] / cutoff);
                py[l] = py[l - 1] * (v[1] / cutoff);
                pz[l] = pz[l - 1] * (v[2] / cutoff);
            }
            for (int64_t e = 0; e < n_eta; ++e) {
                for (int64_t m = 0; m < n_rs; ++m) {
                    const double u = r - p.rs[m];
                    radial[e * n_rs + m] = std::exp(-p.eta[e] * (u * u));
                }
            }
            const double weight = z * fc;
            for (int64_t t = 0; t < n_terms; ++t) {
                const EadTerm& term = terms[t];
                const double q = coefficient[t] * px[term.lx] * py[term.ly] * pz[term.lz] * weight;
                double* a = acc.data() + t * k_count;
                for (int64_t c = 0; c < k_count; ++c) {
                    a[c] += radial[c] * q;
                }
            }
        }
        if (!any) {
            return;  // the row stays zero
        }
        std::vector<double>& degree_sums = w.degree_sums;
        std::fill(degree_sums.begin(), degree_sums.end(), 0.0);
        for (int64_t t = 0; t < n_terms; ++t) {
            const double* a = acc.data() + t * k_count;
            double* sum = degree_sums.data() + terms[t].degree * k_count;
            for (int64_t c = 0; c < k_count; ++c) {
                sum[c] += a[c] * a[c];
            }
        }
        double* row = out + i * width;
        for (int32_t L = 0; L <= max_degree; ++L) {
            for (int64_t c = 0; c < k_count; ++c) {
                double value = 0.0;
                for (int32_t d = 0; d <= L; ++d) {
                    const double sum = degree_sums[d * k_count + c];
                    if (sum != 0.0) {
                        value += factor[L * degrees + d] * sum;
                    }
                }
                row[L * k_count + c] = value;
            }
        }
        require_finite_row(row, width, kNonFinite);
    };

    // Several structures: one thread a structure. One structure: its atoms
    // over the threads. Every row depends on its own atom alone. The search
    // keeps no lattice shifts: the centre's own entry, the only one that
    // needs them to be told, is also the one at distance 0, which is skipped.
    run_structure_passes(
        batch, control, StructurePass{.search = true, .cutoff = cutoff, .shifts = false, .min_items_per_thread = 16}, make_scratch,
        [](int64_t atoms) { return atoms; },
        [&](int64_t s, int64_t k, const StructureNeighbors& neighbours, Scratch& w, bool) {
            const int64_t i = batch.offsets[s] + k;
            atom_row(i, neighbours.of(i), w);
        },
        [](int64_t, bool) {});
}

}  // namespace zentravolix
