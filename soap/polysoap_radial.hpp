// PolySOAP radial bases and the expansion of one neighbour's smeared density.
#pragma once

#include <cstdint>
#include <vector>

#include "soap/polysoap_options.hpp"

namespace zentravolix {

// One species' radial channels: K = alpha_max (or alpha_max - 1 with the
// central Gaussian) functions sqrt(2n+7) (1-t)^(n+3) on t = r / rcut_hard in
// [0, 1], optionally followed by the normalised central Gaussian, all
// orthonormalised by W = O^(-1/2).
struct PolySoapSpeciesBasis {
    int32_t alpha_max = 0;
    bool central = false;
    double sigma_ratio = 0.0;          // atom_sigma_r / rcut_hard
    std::vector<double> orthonormaliser;  // alpha_max x alpha_max, row-major
    std::vector<double> central_overlaps;  // alpha_max values with the central Gaussian
};

// Overlaps of g(t) = sqrt(2/sigma) pi^(-1/4) exp(-t^2 / (2 sigma^2)) with the
// polynomial functions sqrt(2k+7) (1-t)^(k+3) on [0, 1], k = 0 .. M-2; the
// last value is 1 (g's own norm on the half line).
std::vector<double> poly_soap_central_gaussian(int32_t M, double sigma);

// Options that passed the compute checks; raises "radial overlap matrix is
// singular, lower max_radial" for a numerically singular overlap.
PolySoapSpeciesBasis build_poly_soap_species_basis(const PolySoapOptions& options, int32_t s);

// Orthonormalised radial coefficients R (alpha_max values) of a neighbour of
// species s at distance r, or of the centre itself when `centre` is set.
// `work` holds at least 3 * alpha_max + 8 doubles. Returns false when every
// coefficient is zero.
bool poly_soap_radial(const PolySoapOptions& options, const PolySoapSpeciesBasis& basis, int32_t s, double r,
                      bool centre, double* R, double* work);

// Angular smearing factors f_l = exp(-q) i_l(q), l = 0 .. l_max, with i_l
// the modified spherical Bessel functions of the first kind; accurate to a
// few ulps over the whole range q >= 0.
void poly_soap_smearing(int32_t l_max, double q, double* f);

}  // namespace zentravolix
