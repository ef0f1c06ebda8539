// SO(3) power spectrum of one centre: the neighbour density (Gaussians of
// exponent alpha weighted by atomic number) expanded in polynomial radial
// functions orthonormalised on [0, cutoff] and complex spherical harmonics.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"

namespace zentravolix {

// exp(-t) i_l(t) for l = 0..l_max into out[0..l_max], t >= 0. Positive-term
// series for t < 1, the exact finite sum for t >= max(1, l_max (l_max + 1))
// (where its alternating part loses at most a factor two), otherwise Miller's
// downward recurrence scaled to exp(-t) i_0(t). No form overflows: the caller
// folds exp(t) into the Gaussian factors.
void scaled_modified_spherical_bessel(int32_t l_max, double t, double* out);

// Eigenvalues (ascending order not implied) and eigenvectors (column k of the
// row-major n x n `vectors`) of the overlap of the n radial polynomials by
// Jacobi rotations.
struct So3OverlapEigen {
    int32_t n = 0;
    std::vector<double> values;
    std::vector<double> vectors;
};
So3OverlapEigen so3_overlap_eigen(int32_t n_max);

// What one centre needs from the parameters alone.
struct So3RadialTables {
    int32_t n_max = 0;
    int32_t l_max = 0;
    int32_t nq = 0;
    double cutoff = 0.0;
    double alpha = 0.0;
    std::vector<double> radius;     // nq quadrature radii r_k
    std::vector<double> g;          // n_max x nq: weights times orthonormal radial functions
    std::vector<double> ylm_norm;   // sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!) at l(l+1)/2 + m
    std::vector<double> channel;    // l_max + 1: sqrt(2 sqrt(2) pi / (2l+1))
};

// "radial overlap matrix is singular, lower n_max" (std::invalid_argument)
// when the smallest eigenvalue of the overlap is not above 1e-13 times the
// largest: from n_max 9 on. Up to n_max 8 the orthonormalised functions are
// right to about 1e-6 of their largest value; at 9 the error jumps to 1e-4
// and grows to per cent at 11.
So3RadialTables so3_radial_tables(int32_t n_max, int32_t l_max, double cutoff, double alpha);

// Scratch reused from centre to centre.
struct So3Workspace {
    // Polled at every neighbour: one centre may have a great many (a thin cell).
    const ComputeControl* control = nullptr;
    std::vector<std::complex<double>> coefficients;  // n_max x (l_max+1)^2
    std::vector<std::complex<double>> ylm;           // (l_max+1)^2 at l^2 + l + m
    std::vector<double> legendre;                    // (l_max+1)(l_max+2)/2
    std::vector<double> bessel;                      // nq x (l_max+1), Gaussian factor included
    std::vector<double> radial;                      // n_max x (l_max+1)
};

// Fills the centre's n_max (n_max+1)/2 (l_max+1) columns of `row`.
void so3_power_spectrum(const StructureBatch& batch, const NeighborView& view, int64_t centre,
                        const So3RadialTables& tables, bool weight_on, So3Workspace& work, double* row);

}  // namespace zentravolix
