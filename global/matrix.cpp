#include "global/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"
#include "global/cell_inverse.hpp"
#include "global/eigen.hpp"

namespace zentravolix {

namespace {

constexpr double kPi = 3.141592653589793;

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

std::vector<double> square_matrix(int64_t n) {
    int64_t entries = 0;
    if (n < 0 || __builtin_mul_overflow(n, n, &entries)) {
        throw std::bad_alloc();
    }
    return std::vector<double>(static_cast<std::size_t>(entries), 0.0);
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
    std::vector<double> m = square_matrix(n);
    const int32_t* numbers = batch.numbers + batch.offsets[s];
    const double* r = batch.positions + 3 * batch.offsets[s];
    for (int64_t i = 0; i < n; ++i) {
        const double zi = numbers[i];
        m[i * n + i] = 0.5 * std::pow(zi, exponent);
        for (int64_t j = i + 1; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            const double value = zi * static_cast<double>(numbers[j]) / std::sqrt((dx * dx + dy * dy) + dz * dz);
            m[i * n + j] = value;
            m[j * n + i] = value;
        }
    }
    return m;
}

std::vector<double> sine_matrix(const StructureBatch& batch, int64_t s, double exponent) {
    const double* h = batch.cell(s);
    if (cell_is_singular(h)) {
        invalid("cell matrix is singular");
    }
    const CellInverse cell = invert_cell(h);
    const int64_t n = batch.structure_atoms(s);
    std::vector<double> m = square_matrix(n);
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
            invalid("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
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
        // Largest first; NaN norms go last so the order stays a strict weak one.
        std::stable_sort(order.begin(), order.end(), [&norms](int64_t x, int64_t y) {
            const double a = norms[x];
            const double b = norms[y];
            if (std::isnan(a)) {
                return false;
            }
            return std::isnan(b) || a > b;
        });
    }
    for (int64_t j = 0; j < n; ++j) {
        const double* source = matrix.data() + order[j] * n;
        double* target = row + j * n_atoms_max;
        for (int64_t k = 0; k < n; ++k) {
            target[k] = source[order[k]];
        }
    }
}

// compute_coulomb_matrix ------------------------------------------------------

int64_t coulomb_matrix_width(const CoulombMatrixRequest& request) {
    const int64_t square = padded_square(request.n_atoms_max);
    if (square < 0) {
        invalid("n_atoms_max must be a positive value");
    }
    return request.permutation == MatrixPermutation::eigenspectrum ? request.n_atoms_max : square;
}

void check_coulomb_matrix_parameters(const CoulombMatrixRequest& request) {
    if (!is_finite_value(request.exponent) || request.permutation == MatrixPermutation::unknown) {
        invalid("invalid Coulomb matrix parameters");
    }
}

// The diagonal 0.5 Z^exponent of every atom must be finite: a finite
// exponent can still overflow it (2^1e12), and the result would be inf.
// Z^exponent is monotone in Z, so the smallest and largest numbers decide.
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
            invalid(message);
        }
    }
}

void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control,
                                 const CoulombMatrixRequest& request, double* out) {
    const int64_t width = coulomb_matrix_width(request);
    require_finite_diagonal(batch, request.exponent, "invalid Coulomb matrix parameters");
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const int64_t n = batch.structure_atoms(s);
        if (n < 1) {
            invalid("matrix descriptors do not accept empty structures");
        }
        if (n > request.n_atoms_max) {
            invalid("structure exceeds n_atoms_max");
        }
        std::vector<double> m = coulomb_matrix(batch, s, request.exponent);
        permuted_matrix_row(m, n, request.permutation, request.n_atoms_max, out + s * width);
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
        invalid("invalid matrix descriptor parameters");
    }
    if (request.ewald_kind()) {
        const double accuracy = request.ewald.accuracy;
        if (!is_finite_value(accuracy) || !(accuracy > 0.0) || !(accuracy < 1.0)) {
            invalid("accuracy must be between zero and one");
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
            invalid("structure exceeds n_atoms_max");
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
    require_finite_diagonal(batch, request.exponent, "invalid matrix descriptor parameters");
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const int64_t n = batch.structure_atoms(s);
        // Tested before the matrix is built (building it cannot fail on a
        // checked batch), so an oversized structure costs nothing.
        if (n > request.n_atoms_max) {
            invalid("structure exceeds n_atoms_max");
        }
        std::vector<double> m = request.kind == kSineMatrix ? sine_matrix(batch, s, request.exponent)
                                                            : coulomb_matrix(batch, s, request.exponent);
        permuted_matrix_row(m, n, request.permutation, request.n_atoms_max, out + s * width);
        count_structure(control);
    }
}

}  // namespace zentravolix
