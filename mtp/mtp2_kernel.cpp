/*
 * Computes MTP-2 descriptor rows, one per atom, from a parsed potential and a neighbour list built
 * beforehand. mtp2_worker checks the model's tables, derives the scratch sizes and hands each atom
 * to mtp2_atom through run_mtp_structures. For every neighbour in range, mtp2_atom evaluates the
 * Chebyshev radial basis and radial functions and sums the basic moments. It then applies the
 * product rows in table order and copies the mapped moments after a leading 1. The setup record is
 * only read during the run, while the scratch arrays are overwritten for each atom and each
 * neighbour.
 */
#include "mtp/mtp2_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/species.hpp"
#include "mtp/region.hpp"

namespace zentravolix {

namespace {

// One message covers every table inconsistency check_tables finds and every overflow in the sizes
// derived from the tables.
constexpr const char* kInvalidModel = "invalid MTP-2 potential tables";

// Buffers sized once in mtp2_worker: moments has alpha_moments_count entries, basis has D, radial
// has R and powers has 4 (P + 1).
struct Mtp2Scratch {
    std::vector<double> moments;
    std::vector<double> basis;
    std::vector<double> radial;
    std::vector<double> powers;  // r, x, y, z powers 0 .. P, four per exponent
};

// Inputs read by every atom. S, R and D come from the model, and P is the caller's max_degree,
// which sizes the power table.
struct Mtp2Setup {
    const OfficialMtpModel& model;
    const NeighborList& list;
    // The index of each batch atom within the calculator's species list; a negative entry marks an
    // atomic number that the list lacks.
    std::vector<int32_t> atom_species;
    int64_t S = 0;
    int64_t R = 0;
    int64_t D = 0;
    int64_t P = 0;
    // Row length: one leading constant plus one column per mapped moment.
    int64_t width = 0;
    bool repulsive = false;
    // Polled inside an atom: one may have a great many neighbours.
    const ComputeControl* control = nullptr;
};

// Moments accumulate over the neighbours, so both the row and the moment table are zeroed first.
void mtp2_atom(const Mtp2Setup& setup, int64_t i, Mtp2Scratch& scratch, double* row) {
    const OfficialMtpModel& model = setup.model;
    std::fill(row, row + setup.width, 0.0);
    std::fill(scratch.moments.begin(), scratch.moments.end(), 0.0);
    const int32_t ci = setup.atom_species[static_cast<std::size_t>(i)];
    // The centre atom's species must be known, whereas a neighbour of unknown species is only
    // skipped.
    if (ci < 0) {
        throw std::invalid_argument("batch contains an atomic number outside calculator species");
    }
    const int64_t S = setup.S;
    const int64_t R = setup.R;
    const int64_t D = setup.D;
    const int64_t P = setup.P;
    const double lo = model.min_dist;
    const double hi = model.max_dist;
    const double scaling = model.scaling;
    double* b = scratch.basis.data();
    double* f = scratch.radial.data();
    double* pw = scratch.powers.data();
    double* moments = scratch.moments.data();

    const NeighborView view = neighbors_of(setup.list, i);
    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled_at(setup.control, e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const int32_t cj = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        if (cj < 0) {
            continue;
        }
        // Clamping at zero turns a slightly negative squared distance into r = 0, which the next
        // test drops along with neighbours past max_dist.
        const double r = std::sqrt(std::max(view.squared_distances[e], 0.0));
        if (r <= 0.0 || r > hi) {
            continue;
        }
        // On the repulsive basis a neighbour closer than min_dist is evaluated at min_dist, so q =
        // max(r, min_dist).
        const double q = setup.repulsive && lo > r ? lo : r;
        const double d = q - hi;
        // Each basis value carries the factor (q - max_dist)^2, so every term vanishes at the
        // cutoff. xi maps min_dist..max_dist onto -1..1, and the recurrence keeps b[k] = T_k(xi)
        // (q - max_dist)^2. For example, min_dist 0, max_dist 5 and q 2.5 give xi 0 and b = 6.25,
        // 0, -6.25.
        b[0] = d * d;
        if (D > 1) {
            const double xi = (2.0 * q - (lo + hi)) / (hi - lo);
            b[1] = (xi * d) * d;
            for (int64_t k = 2; k < D; ++k) {
                b[k] = (2.0 * xi) * b[k - 1] - b[k - 2];
            }
        }
        for (int64_t k = 0; k < D; ++k) {
            b[k] *= scaling;
        }
        // Coefficients for the ordered pair (ci, cj) start at ((ci * S + cj) * R) * D, and radial
        // function l uses the D values that follow l * D.
        const double* coeffs = model.radial_coeffs.data() + ((ci * S + cj) * R) * D;
        for (int64_t l = 0; l < R; ++l) {
            double sum = 0.0;
            for (int64_t k = 0; k < D; ++k) {
                sum += coeffs[l * D + k] * b[k];
            }
            f[l] = sum;
        }
        const double* v = view.vectors + 3 * e;
        // Row p of the table holds r^p, x^p, y^p and z^p. A basic row with exponents a, b, c
        // therefore reads x^a y^b z^c, which is divided by r^(a+b+c) below, giving the monomial of
        // the unit vector.
        pw[0] = 1.0;
        pw[1] = 1.0;
        pw[2] = 1.0;
        pw[3] = 1.0;
        for (int64_t p = 1; p <= P; ++p) {
            double* cur = pw + 4 * p;
            const double* prev = cur - 4;
            cur[0] = prev[0] * r;
            cur[1] = prev[1] * v[0];
            cur[2] = prev[2] * v[1];
            cur[3] = prev[3] * v[2];
        }
        // Basic row k adds its term to moment k; check_tables keeps the number of rows within the
        // moment table.
        const std::size_t n_basic = model.alpha_index_basic.size();
        for (std::size_t k = 0; k < n_basic; ++k) {
            const auto& row_k = model.alpha_index_basic[k];
            const int64_t a = row_k[1];
            const int64_t bb = row_k[2];
            const int64_t c = row_k[3];
            const double mono = (pw[4 * a + 1] * pw[4 * bb + 2]) * pw[4 * c + 3];
            moments[k] = mono * f[row_k[0]] / pw[4 * (a + bb + c)] + moments[k];
        }
    }
    // Product rows run in table order after all neighbours are summed, each doing target +=
    // multiplicity * m[i] * m[j], so a row may use a target filled by an earlier row.
    for (const auto& times : model.alpha_index_times) {
        const double mult = static_cast<double>(times[2]);
        moments[times[3]] = (mult * moments[times[0]]) * moments[times[1]] + moments[times[3]];
    }
    // Column 0 is the constant 1, and column 1 + k is the moment named by mapping entry k.
    row[0] = 1.0;
    const std::size_t K = model.alpha_moment_mapping.size();
    for (std::size_t k = 0; k < K; ++k) {
        row[1 + k] = moments[model.alpha_moment_mapping[k]];
    }
    require_finite_row(row, static_cast<int64_t>(K) + 1, kMtpNonFinite);
}

// The reader guarantees all of this; the kernel indexes the tables only after
// checking it again, since a model record can be filled by other code.
void check_tables(const OfficialMtpModel& model, int64_t S, int64_t R, int64_t D, int64_t P) {
    // The expected coefficient count S * S * R * D raises kInvalidModel on overflow, and a
    // coefficient table of any other size is refused.
    const int64_t M = model.alpha_moments_count;
    const int64_t coeffs = checked_product(kInvalidModel, S, S, R, D);
    if (M < 0 || static_cast<int64_t>(model.alpha_index_basic.size()) > M ||
        static_cast<uint64_t>(coeffs) != model.radial_coeffs.size() || P < 0 || D < 1 || R < 1) {
        throw_invalid(kInvalidModel);
    }
    // Basic rows need a radial function index within R and non-negative exponents.
    for (const auto& row : model.alpha_index_basic) {
        if (row[0] < 0 || row[0] >= R || row[1] < 0 || row[2] < 0 || row[3] < 0) {
            throw_invalid(kInvalidModel);
        }
    }
    // Both factors and the target must name existing moments.
    for (const auto& row : model.alpha_index_times) {
        if (row[0] < 0 || row[0] >= M || row[1] < 0 || row[1] >= M || row[3] < 0 || row[3] >= M) {
            throw_invalid(kInvalidModel);
        }
    }
    for (int32_t k : model.alpha_moment_mapping) {
        if (k < 0 || k >= M) {
            throw_invalid(kInvalidModel);
        }
    }
}

}  // namespace

// The exponents are summed in 64 bits, so three large int32 values cannot overflow.
int64_t mtp2_max_degree(const OfficialMtpModel& model) {
    int64_t P = 0;
    for (const auto& row : model.alpha_index_basic) {
        const int64_t degree = static_cast<int64_t>(row[1]) + row[2] + row[3];
        P = std::max(P, degree);
    }
    return P;
}

void mtp2_worker(const StructureBatch& batch, const std::vector<int32_t>& species, const OfficialMtpModel& model,
                 const NeighborList& list, int32_t num_threads, int64_t max_degree, ComputeControl& control,
                 double* rows) {
    // Species count, radial function count and basis size are held in 64 bits; width is set only
    // after the table check.
    Mtp2Setup setup{model, list, {}, model.species_count, model.radial_funcs_count, model.radial_basis_size,
                    max_degree, 0, model.radial_basis_type == "RBChebyshev_repuls"};
    // Runs before any scratch size is derived from the tables.
    check_tables(model, setup.S, setup.R, setup.D, setup.P);
    setup.width = checked_add(static_cast<int64_t>(model.alpha_moment_mapping.size()), 1, kInvalidModel);
    // Four powers per exponent 0 .. P, with overflow reported as an invalid model.
    const int64_t power_entries = checked_mul(checked_add(setup.P, 1, kInvalidModel), 4, kInvalidModel);
    setup.atom_species = atom_species_indices(batch, build_species_index(species));
    const int64_t width = setup.width;
    setup.control = &control;
    // The first callable builds a scratch set; the second fills atom i's row at rows + i * width
    // in the single batch-wide row block.
    run_mtp_structures(
        batch, control, num_threads,
        [&] {
            return Mtp2Scratch{std::vector<double>(to_size(model.alpha_moments_count)),
                               std::vector<double>(to_size(setup.D)), std::vector<double>(to_size(setup.R)),
                               std::vector<double>(to_size(power_entries))};
        },
        [&](int64_t i, Mtp2Scratch& scratch) { mtp2_atom(setup, i, scratch, rows + i * width); });
}

}  // namespace zentravolix
