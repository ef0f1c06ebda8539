#include "global/matrix.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/checked.hpp"
#include "core/lanes.hpp"
#include "core/numbers.hpp"
#include "core/parallel.hpp"
#include "global/cell_inverse.hpp"
#include "global/eigen.hpp"

namespace zentravolix {

namespace {


constexpr HeldKind kCoulombEntries{"Coulomb matrix", "entries", sizeof(double)};
constexpr HeldKind kSineEntries{"sine matrix", "entries", sizeof(double)};

// The n x n matrix of one structure, zeroed.
std::vector<double> square_matrix(const HeldKind& kind, int64_t n) {
    const int64_t entries = held_product(kind, n, n);
    return holding(kind, static_cast<long double>(entries),
                   [&] { return std::vector<double>(static_cast<std::size_t>(entries), 0.0); });
}

// N*N when N >= 1 and the square fits, else -1.
int64_t padded_square(int64_t n_atoms_max) {
    int64_t square = 0;
    if (n_atoms_max < 1 || __builtin_mul_overflow(n_atoms_max, n_atoms_max, &square)) {
        return -1;
    }
    return square;
}

void count_structure(ComputeControl& control) { control.add_completed(); }

// Rows sorted by norm, largest first, with a stable sort (ties keep their
// index order); NaN norms go last so the order stays a strict weak one.
std::vector<int64_t> sorted_l2_order(const std::vector<double>& norms) {
    std::vector<int64_t> order(norms.size());
    std::iota(order.begin(), order.end(), int64_t{0});
    std::stable_sort(order.begin(), order.end(), [&norms](int64_t x, int64_t y) {
        const double a = norms[x];
        const double b = norms[y];
        if (std::isnan(a)) {
            return false;
        }
        return std::isnan(b) || a > b;
    });
    return order;
}

// Coulomb matrix ---------------------------------------------------------------
//
// Every entry is computed on its own, as Z_i Z_k / sqrt((dx dx + dy dy) + dz dz)
// with d = r_i - r_k: entry (k, i) comes from -d, whose squares are the same
// bits, and the product of the two numbers is the same either way round, so
// computing each row in full gives the symmetric matrix bit for bit while
// every row is written in one contiguous pass. (One triangle copied across
// would take half the divisions and roots, but was measured slower from
// about a thousand atoms on: the copies run down the columns.) The lanes of
// a vector hold independent entries, each taking exactly the scalar
// operations, so both lane widths give the same bits.

// One structure's atoms in the order of the matrix rows, one array per field.
struct CoulombAtoms {
    int64_t n = 0;
    std::vector<double> x, y, z, charge, diagonal;
};

// The atoms of structure s, taken in the order `order` (nullptr: batch order).
CoulombAtoms coulomb_atoms(const StructureBatch& batch, int64_t s, double exponent, const int64_t* order) {
    CoulombAtoms atoms;
    atoms.n = batch.structure_atoms(s);
    const auto count = static_cast<std::size_t>(atoms.n);
    for (std::vector<double>* field : {&atoms.x, &atoms.y, &atoms.z, &atoms.charge, &atoms.diagonal}) {
        field->resize(count);
    }
    const int32_t* numbers = batch.numbers + batch.offsets[s];
    const double* r = batch.positions + 3 * batch.offsets[s];
    for (int64_t k = 0; k < atoms.n; ++k) {
        const int64_t a = order != nullptr ? order[k] : k;
        atoms.x[k] = r[3 * a];
        atoms.y[k] = r[3 * a + 1];
        atoms.z[k] = r[3 * a + 2];
        atoms.charge[k] = numbers[a];
        atoms.diagonal[k] = 0.5 * std::pow(atoms.charge[k], exponent);
    }
    return atoms;
}

// Atoms less than about 1.5e-154 Angstrom apart: the squares of the
// difference's components underflow, and sqrt((dx dx + dy dy) + dz dz)
// loses digits, down to 0 (an infinite entry) below about 1e-162. A squared
// distance below 2^-968 (a distance below about 2e-146, where a square
// that underflowed could still move its last bit) is taken again with the
// components scaled up by 2^994, so that no square of them underflows or
// overflows, and the quotient scaled back: both scalings are exact, so the
// entry has the bits the plain form would have without underflow, for every
// distance down to the smallest normal double. Every squared distance above
// the bound (the differences of ordinary atoms) keeps the plain form and
// its bits.
constexpr double kCloseSquare = 0x1p-968;
constexpr double kCloseScale = 0x1p994;

// An entry of atoms that close is beyond double range when Z_i Z_k / d
// is (d below about 1e-304 Angstrom); atoms at one position give inf.
constexpr const char* kCoulombNonFinite = "Coulomb matrix parameters give non-finite descriptors";
// The sine matrix's entries are bounded; only its diagonal can overflow.
constexpr const char* kSineNonFinite = "sine matrix parameters give non-finite descriptors";

[[gnu::noinline]] double close_coulomb_entry(double numerator, double dx, double dy, double dz) {
    const double sx = dx * kCloseScale;
    const double sy = dy * kCloseScale;
    const double sz = dz * kCloseScale;
    const double scaled_square = (sx * sx + sy * sy) + sz * sz;
    const double value = numerator / std::sqrt(scaled_square) * kCloseScale;
    if (scaled_square > 0.0 && !is_finite_value(value)) {
        throw_invalid(kCoulombNonFinite);
    }
    return value;
}

inline double coulomb_entry(double xi, double yi, double zi, double qi, double xk, double yk, double zk, double qk) {
    const double dx = xi - xk;
    const double dy = yi - yk;
    const double dz = zi - zk;
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 < kCloseSquare) {
        return close_coulomb_entry(qi * qk, dx, dy, dz);
    }
    return qi * qk / std::sqrt(d2);
}

// Z_i Z_k / sqrt(d2) in every lane; the square roots two lanes at a time,
// correctly rounded as the scalar one.
template <class V>
[[gnu::always_inline]] inline void lane_entries(const V& numerator, const V& d2, V& value) {
    if constexpr (sizeof(V) == sizeof(Lanes2)) {
        value = numerator / reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(d2)));
    } else {
        const __m128d low = reinterpret_cast<__m128d>(__builtin_shufflevector(d2, d2, 0, 1));
        const __m128d high = reinterpret_cast<__m128d>(__builtin_shufflevector(d2, d2, 2, 3));
        const V root = __builtin_shufflevector(reinterpret_cast<Lanes2>(_mm_sqrt_pd(low)),
                                               reinterpret_cast<Lanes2>(_mm_sqrt_pd(high)), 0, 1, 2, 3);
        value = numerator / root;
    }
}

// The lanes take the plain form throughout and keep, lane by lane, the
// smallest squared distance they met to another atom; only when that falls
// below the bound of close atoms (never for ordinary atoms) is the
// structure's work of close atoms redone, so the lanes pay one minimum a
// vector for it, and one selection a row for the centre's own column.
template <class V>
[[gnu::always_inline]] inline void keep_nearest(V& nearest, const V& d2) {
    nearest = d2 < nearest ? d2 : nearest;
}

template <class V>
[[gnu::always_inline]] inline bool lanes_meet_close_atoms(const V& nearest) {
    bool close = false;
    for (std::size_t lane = 0; lane < sizeof(V) / sizeof(double); ++lane) {
        close |= nearest[lane] < kCloseSquare;
    }
    return close;
}

// Entries (i, k) for k in [0, end), k != i, of atoms closer than the bound,
// again from the scaled difference.
[[gnu::noinline]] void redo_close_entries(const CoulombAtoms& a, int64_t i, int64_t end, double* row) {
    for (int64_t k = 0; k < end; ++k) {
        const double dx = a.x[i] - a.x[k];
        const double dy = a.y[i] - a.y[k];
        const double dz = a.z[i] - a.z[k];
        if (k != i && (dx * dx + dy * dy) + dz * dz < kCloseSquare) {
            row[k] = close_coulomb_entry(a.charge[i] * a.charge[k], dx, dy, dz);
        }
    }
}

// The atoms' fields, read through pointers held in registers.
struct AtomFields {
    const double* x;
    const double* y;
    const double* z;
    const double* charge;
};

// Writes entries (i, k .. k + lanes) of the atom at (xi, yi, zi) with
// charge qi into row + k; d2 gets their squared distances.
template <class V>
[[gnu::always_inline]] inline void row_columns(const AtomFields& f, int64_t k, double xi, double yi, double zi,
                                               double qi, double* row, V& d2) {
    V xk, yk, zk, qk;
    std::memcpy(&xk, f.x + k, sizeof xk);
    std::memcpy(&yk, f.y + k, sizeof yk);
    std::memcpy(&zk, f.z + k, sizeof zk);
    std::memcpy(&qk, f.charge + k, sizeof qk);
    const V dx = xi - xk;
    const V dy = yi - yk;
    const V dz = zi - zk;
    d2 = (dx * dx + dy * dy) + dz * dz;
    V value;
    lane_entries<V>(qi * qk, d2, value);
    std::memcpy(row + k, &value, sizeof value);
}

// Added to the squared distances of a vector, kOwnLane[l] makes lane l,
// the centre's own column, +inf and leaves the others as they are.
constexpr double kInf = std::numeric_limits<double>::infinity();
alignas(32) constexpr double kOwnLane[4][4] = {
    {kInf, 0.0, 0.0, 0.0}, {0.0, kInf, 0.0, 0.0}, {0.0, 0.0, kInf, 0.0}, {0.0, 0.0, 0.0, kInf}};

template <class V>
[[gnu::always_inline]] inline void drop_own_lane(V& d2, int64_t lane) {
    V bias;
    std::memcpy(&bias, kOwnLane[lane], sizeof bias);
    d2 += bias;
}

// Row i into row[0 .. n), one lane per column; the diagonal entry (formed
// from a zero distance) is replaced at the end. `nearest` keeps the
// smallest squared distance of the vectors' lanes to another atom.
template <class V>
[[gnu::always_inline]] inline void coulomb_row_body(const CoulombAtoms& a, int64_t i, double* row, V& nearest) {
    constexpr int64_t kWidth = sizeof(V) / sizeof(double);
    const int64_t n = a.n;
    const double* xs = a.x.data();
    const double* ys = a.y.data();
    const double* zs = a.z.data();
    const double* qs = a.charge.data();
    const AtomFields f{xs, ys, zs, qs};
    const double xi = xs[i];
    const double yi = ys[i];
    const double zi = zs[i];
    const double qi = qs[i];
    const int64_t vector_end = n - n % kWidth;
    // The vector that holds the centre's own column, whose zero distance is not a close atom.
    const int64_t own = i < vector_end ? i - i % kWidth : vector_end;
    V d2;
    int64_t k = 0;
    for (; k < own; k += kWidth) {
        row_columns<V>(f, k, xi, yi, zi, qi, row, d2);
        keep_nearest(nearest, d2);
    }
    if (own < vector_end) {
        row_columns<V>(f, own, xi, yi, zi, qi, row, d2);
        drop_own_lane(d2, i - own);
        keep_nearest(nearest, d2);
        k = own + kWidth;
    }
    for (; k < vector_end; k += kWidth) {
        row_columns<V>(f, k, xi, yi, zi, qi, row, d2);
        keep_nearest(nearest, d2);
    }
    for (; k < n; ++k) {
        if (k != i) {
            row[k] = coulomb_entry(xi, yi, zi, qi, xs[k], ys[k], zs[k], qs[k]);
        }
    }
    row[i] = a.diagonal[i];
}

template <class V>
[[gnu::always_inline]] inline void coulomb_rows_body(const CoulombAtoms& a, double* out, int64_t stride) {
    V nearest = V{} + std::numeric_limits<double>::infinity();
    for (int64_t i = 0; i < a.n; ++i) {
        coulomb_row_body<V>(a, i, out + i * stride, nearest);
    }
    if (lanes_meet_close_atoms(nearest)) [[unlikely]] {
        const int64_t vector_end = a.n - a.n % static_cast<int64_t>(sizeof(V) / sizeof(double));
        for (int64_t i = 0; i < a.n; ++i) {
            redo_close_entries(a, i, vector_end, out + i * stride);
        }
    }
}

// Adds the squares of the entries (i0 + lane, k) for k in [begin, end) to
// `sum`, one lane per row. kDiagonal: the range is the block of columns
// [i0, i0 + lanes), where each lane meets its own diagonal entry.
template <class V, bool kDiagonal>
[[gnu::always_inline]] inline void add_squares(const CoulombAtoms& a, int64_t i0, int64_t begin, int64_t end,
                                               const V& xi, const V& yi, const V& zi, const V& qi, V& sum) {
    for (int64_t k = begin; k < end; ++k) {
        const V dx = xi - a.x[k];
        const V dy = yi - a.y[k];
        const V dz = zi - a.z[k];
        V value;
        lane_entries<V>(qi * a.charge[k], (dx * dx + dy * dy) + dz * dz, value);
        if constexpr (kDiagonal) {
            value[k - i0] = a.diagonal[k];
        }
        sum += value * value;
    }
}

// A row that meets an atom closer than the bound of close atoms holds an
// entry above Z_i Z_k 2^484 >= 2^484 (atomic numbers are at least 1), whose
// square alone passes this: only such rows, and rows whose ordinary entries
// or diagonal are as large, are summed again one by one.
constexpr double kCloseRowSquares = 0x1p960;

// The norm of row i, entry by entry in column order.
double coulomb_row_norm(const CoulombAtoms& a, int64_t i) {
    double sum = 0.0;
    for (int64_t k = 0; k < a.n; ++k) {
        const double value =
            k == i ? a.diagonal[i]
                   : coulomb_entry(a.x[i], a.y[i], a.z[i], a.charge[i], a.x[k], a.y[k], a.z[k], a.charge[k]);
        sum += value * value;
    }
    return std::sqrt(sum);
}

// norms[i] = sqrt(sum of M[i][k]^2 over k = 0 .. n-1 in that order),
// computed without storing the matrix, one lane per row (each lane's sum
// runs in the scalar order, so a row summed again one by one keeps the bits
// of every ordinary entry).
template <class V>
[[gnu::always_inline]] inline void coulomb_row_norms_body(const CoulombAtoms& a, double* norms) {
    constexpr int64_t kWidth = sizeof(V) / sizeof(double);
    const int64_t n = a.n;
    int64_t i0 = 0;
    for (; i0 + kWidth <= n; i0 += kWidth) {
        V xi, yi, zi, qi;
        std::memcpy(&xi, a.x.data() + i0, sizeof xi);
        std::memcpy(&yi, a.y.data() + i0, sizeof yi);
        std::memcpy(&zi, a.z.data() + i0, sizeof zi);
        std::memcpy(&qi, a.charge.data() + i0, sizeof qi);
        V sum{};
        add_squares<V, false>(a, i0, 0, i0, xi, yi, zi, qi, sum);
        add_squares<V, true>(a, i0, i0, i0 + kWidth, xi, yi, zi, qi, sum);
        add_squares<V, false>(a, i0, i0 + kWidth, n, xi, yi, zi, qi, sum);
        for (int64_t lane = 0; lane < kWidth; ++lane) {
            norms[i0 + lane] = sum[lane] < kCloseRowSquares ? std::sqrt(sum[lane]) : coulomb_row_norm(a, i0 + lane);
        }
    }
    for (int64_t i = i0; i < n; ++i) {
        norms[i] = coulomb_row_norm(a, i);
    }
}

void coulomb_rows_baseline(const CoulombAtoms& a, double* out, int64_t stride) {
    coulomb_rows_body<Lanes2>(a, out, stride);
}

__attribute__((target("avx2"))) void coulomb_rows_avx2(const CoulombAtoms& a, double* out, int64_t stride) {
    coulomb_rows_body<Lanes4>(a, out, stride);
}

void coulomb_row_norms_baseline(const CoulombAtoms& a, double* norms) { coulomb_row_norms_body<Lanes2>(a, norms); }

__attribute__((target("avx2"))) void coulomb_row_norms_avx2(const CoulombAtoms& a, double* norms) {
    coulomb_row_norms_body<Lanes4>(a, norms);
}

// The n x n matrix, row i at out + i * stride.
void coulomb_rows(const CoulombAtoms& a, double* out, int64_t stride) {
    (have_four_lanes() ? coulomb_rows_avx2 : coulomb_rows_baseline)(a, out, stride);
}

std::vector<double> coulomb_row_norms(const CoulombAtoms& a) {
    std::vector<double> norms(static_cast<std::size_t>(a.n));
    (have_four_lanes() ? coulomb_row_norms_avx2 : coulomb_row_norms_baseline)(a, norms.data());
    return norms;
}

// One structure's row of the result: "none" and "sorted_l2" write the
// matrix rows straight into it, in batch order or in the order of the
// atoms sorted by row norm (the rows of the sorted atoms are the sorted
// matrix); "eigenspectrum" goes through the whole matrix. Throws the
// permutation message for an unknown name, also for a structure without
// atoms.
void write_coulomb_row(const StructureBatch& batch, int64_t s, double exponent, MatrixPermutation permutation,
                       int64_t n_atoms_max, double* row) {
    if (permutation == MatrixPermutation::eigenspectrum) {
        std::vector<double> m = coulomb_matrix(batch, s, exponent);
        permuted_matrix_row(m, batch.structure_atoms(s), permutation, n_atoms_max, row);
        return;
    }
    if (permutation != MatrixPermutation::none && permutation != MatrixPermutation::sorted_l2) {
        throw_invalid("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }
    CoulombAtoms atoms = coulomb_atoms(batch, s, exponent, nullptr);
    if (permutation == MatrixPermutation::sorted_l2) {
        const std::vector<int64_t> order = sorted_l2_order(coulomb_row_norms(atoms));
        atoms = coulomb_atoms(batch, s, exponent, order.data());
    }
    coulomb_rows(atoms, row, n_atoms_max);
}

}  // namespace

MatrixPermutation parse_matrix_permutation(const std::string& name) {
    if (name == "none") {
        return MatrixPermutation::none;
    }
    if (name == "sorted_l2") {
        return MatrixPermutation::sorted_l2;
    }
    if (name == "eigenspectrum") {
        return MatrixPermutation::eigenspectrum;
    }
    return MatrixPermutation::unknown;
}

std::vector<double> coulomb_matrix(const StructureBatch& batch, int64_t s, double exponent) {
    const int64_t n = batch.structure_atoms(s);
    std::vector<double> m = square_matrix(kCoulombEntries, n);
    coulomb_rows(coulomb_atoms(batch, s, exponent, nullptr), m.data(), n);
    return m;
}

std::vector<double> sine_matrix(const StructureBatch& batch, int64_t s, double exponent) {
    const double* h = batch.cell(s);
    if (cell_is_singular(h)) {
        throw_invalid("cell matrix is singular");
    }
    const CellInverse cell = invert_cell(h);
    const int64_t n = batch.structure_atoms(s);
    std::vector<double> m = square_matrix(kSineEntries, n);
    const int32_t* numbers = batch.numbers + batch.offsets[s];
    const double* r = batch.positions + 3 * batch.offsets[s];
    for (int64_t i = 0; i < n; ++i) {
        const double zi = numbers[i];
        for (int64_t j = 0; j < n; ++j) {
            const double d[3] = {r[3 * i] - r[3 * j], r[3 * i + 1] - r[3 * j + 1], r[3 * i + 2] - r[3 * j + 2]};
            double sq[3];
            for (int k = 0; k < 3; ++k) {
                const double sine = std::sin(kPi * fractional(cell.inverse, d, k));
                sq[k] = sine * sine;
            }
            const double vx = (sq[0] * h[0] + sq[1] * h[3]) + sq[2] * h[6];
            const double vy = (sq[0] * h[1] + sq[1] * h[4]) + sq[2] * h[7];
            const double vz = (sq[0] * h[2] + sq[1] * h[5]) + sq[2] * h[8];
            const double length = std::sqrt((vx * vx + vy * vy) + vz * vz);
            m[i * n + j] = length > 1e-14 ? zi * static_cast<double>(numbers[j]) / length : 0.0;
        }
        m[i * n + i] = 0.5 * std::pow(zi, exponent);
    }
    return m;
}

void permuted_matrix_row(std::vector<double>& matrix, int64_t n, MatrixPermutation permutation, int64_t n_atoms_max,
                         double* row) {
    switch (permutation) {
        case MatrixPermutation::eigenspectrum: {
            const std::vector<double> values = symmetric_eigenvalues(matrix.data(), static_cast<int32_t>(n));
            std::copy(values.begin(), values.end(), row);
            return;
        }
        case MatrixPermutation::none:
        case MatrixPermutation::sorted_l2:
            break;
        case MatrixPermutation::unknown:
        default:
            throw_invalid("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }
    std::vector<int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    if (permutation == MatrixPermutation::sorted_l2) {
        std::vector<double> norms(static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int64_t k = 0; k < n; ++k) {
                const double v = matrix[i * n + k];
                sum += v * v;
            }
            norms[i] = std::sqrt(sum);
        }
        order = sorted_l2_order(norms);
    }
    for (int64_t j = 0; j < n; ++j) {
        const double* source = matrix.data() + order[j] * n;
        double* target = row + j * n_atoms_max;
        for (int64_t k = 0; k < n; ++k) {
            target[k] = source[order[k]];
        }
    }
}

namespace {

// Zeroes what the structure's n x n matrix (or its n eigenvalues) leaves of
// its row: these entries are written here instead of zeroing the whole
// result before the work.
void zero_row_padding(double* row, int64_t n, MatrixPermutation permutation, int64_t n_atoms_max) {
    if (permutation == MatrixPermutation::eigenspectrum) {
        std::fill(row + n, row + n_atoms_max, 0.0);
        return;
    }
    for (int64_t j = 0; j < n; ++j) {
        std::fill(row + j * n_atoms_max + n, row + (j + 1) * n_atoms_max, 0.0);
    }
    std::fill(row + n * n_atoms_max, row + n_atoms_max * n_atoms_max, 0.0);
}

}  // namespace

// compute_coulomb_matrix ------------------------------------------------------

int64_t coulomb_matrix_width(const CoulombMatrixRequest& request) {
    const int64_t square = padded_square(request.n_atoms_max);
    if (square < 0) {
        throw_invalid("n_atoms_max must be a positive value");
    }
    return request.permutation == MatrixPermutation::eigenspectrum ? request.n_atoms_max : square;
}

void check_coulomb_matrix_parameters(const CoulombMatrixRequest& request) {
    if (!is_finite_value(request.exponent) || request.permutation == MatrixPermutation::unknown) {
        throw_invalid("invalid Coulomb matrix parameters");
    }
}

// The diagonal 0.5 Z^exponent of every atom must be finite: a finite
// exponent the checks accept can still overflow it (O with exponent 400),
// and the result would be inf. Z^exponent is monotone in Z, so the smallest
// and largest numbers decide.
static void require_finite_diagonal(const StructureBatch& batch, double exponent, const char* message) {
    if (batch.n_atoms == 0 || batch.n_structures == 0) {
        return;
    }
    int32_t z_min = batch.numbers[0];
    int32_t z_max = batch.numbers[0];
    for (int64_t i = 1; i < batch.n_atoms; ++i) {
        z_min = std::min(z_min, batch.numbers[i]);
        z_max = std::max(z_max, batch.numbers[i]);
    }
    for (int32_t z : {z_min, z_max}) {
        if (!is_finite_value(0.5 * std::pow(static_cast<double>(z), exponent))) {
            throw_invalid(message);
        }
    }
}

void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control,
                                 const CoulombMatrixRequest& request, double* out) {
    const int64_t width = coulomb_matrix_width(request);
    require_finite_diagonal(batch, request.exponent, kCoulombNonFinite);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const int64_t n = batch.structure_atoms(s);
        if (n < 1) {
            throw_invalid("matrix descriptors do not accept empty structures");
        }
        if (n > request.n_atoms_max) {
            throw_invalid("structure exceeds n_atoms_max");
        }
        write_coulomb_row(batch, s, request.exponent, request.permutation, request.n_atoms_max, out + s * width);
        zero_row_padding(out + s * width, n, request.permutation, request.n_atoms_max);
        count_structure(control);
    }
}

// compute_matrix --------------------------------------------------------------

int64_t matrix_width(const MatrixRequest& request) {
    const int64_t square = padded_square(request.n_atoms_max);
    if (square < 0) {
        return 0;
    }
    return request.permutation == MatrixPermutation::eigenspectrum ? request.n_atoms_max : square;
}

void check_matrix_parameters(const MatrixRequest& request) {
    if (padded_square(request.n_atoms_max) < 0 || !(request.exponent > 0.0) || !is_finite_value(request.exponent)) {
        throw_invalid("invalid matrix descriptor parameters");
    }
    if (request.ewald_kind()) {
        const double accuracy = request.ewald.accuracy;
        if (!is_finite_value(accuracy) || !(accuracy > 0.0) || !(accuracy < 1.0)) {
            throw_invalid("accuracy must be between zero and one");
        }
    }
}

namespace {

void compute_ewald_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                        int64_t width, double* out) {
    std::vector<std::vector<double>> slots(static_cast<std::size_t>(batch.n_structures));
    parallel_for_static(batch.n_structures, 0, &control,
                        {.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            const int64_t n = batch.structure_atoms(s);
                            if (n == 0) {
                                return;  // its row stays zero
                            }
                            if (n > request.n_atoms_max) {
                                // Refused in the ordered pass below; only the
                                // checks that the matrix would have raised run.
                                prepare_ewald_sum(batch, s, request.ewald);
                                return;
                            }
                            slots[s] = ewald_sum_matrix(batch, s, request.ewald, 0, &control);
                        });
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const int64_t n = batch.structure_atoms(s);
        if (n > request.n_atoms_max) {
            throw_invalid("structure exceeds n_atoms_max");
        }
        std::vector<double> m = std::move(slots[s]);
        if (static_cast<int64_t>(m.size()) != n * n) {
            throw std::logic_error("Ewald sum matrix missing for a structure");
        }
        permuted_matrix_row(m, n, request.permutation, request.n_atoms_max, out + s * width);
        count_structure(control);
    }
}

}  // namespace

void compute_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                         double* out) {
    const int64_t width = matrix_width(request);
    if (request.ewald_kind()) {
        compute_ewald_rows(batch, control, request, width, out);
        return;
    }
    require_finite_diagonal(batch, request.exponent,
                            request.kind == kCoulombMatrix ? kCoulombNonFinite : kSineNonFinite);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const int64_t n = batch.structure_atoms(s);
        // Tested before the matrix is built (building it cannot fail on a
        // checked batch), so an oversized structure costs nothing.
        if (n > request.n_atoms_max) {
            throw_invalid("structure exceeds n_atoms_max");
        }
        if (request.kind == kCoulombMatrix) {
            write_coulomb_row(batch, s, request.exponent, request.permutation, request.n_atoms_max, out + s * width);
        } else {
            std::vector<double> m = sine_matrix(batch, s, request.exponent);
            permuted_matrix_row(m, n, request.permutation, request.n_atoms_max, out + s * width);
        }
        zero_row_padding(out + s * width, n, request.permutation, request.n_atoms_max);
        count_structure(control);
    }
}

}  // namespace zentravolix
