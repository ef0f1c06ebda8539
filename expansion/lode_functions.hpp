// The special functions of the reciprocal-space expansion: the exponential
// integral, the Fourier kernel of the smeared 1/r^p potential, the confluent
// hypergeometric function 1F1 at negative argument, and the radial integrals
// of the GTO basis at |k| made from it. Apart from the k-space passes because
// they are mathematics of their own, with tests of their own, and the passes
// call them only once per k vector (the kernel) or per new |k| (the radial
// integrals).
#pragma once

#include <cstdint>

#include "expansion/radial.hpp"

namespace zentravolix {

// Exponential integral E1(x), x > 0.
double exponential_integral_e1(double x);

// Fourier kernel of the smeared 1/r^p potential.
double lode_kernel(int32_t p, double k, double density_width);

// 1F1(a; beta; z) for z < 0; "expansion radial integral overflow" when no
// form reaches a finite, converged value.
double hyp1f1_negative(double a, double beta, double z);

// Orthonormalised reciprocal-space radial values of one table at |k|;
// `primitive` is n_count doubles of scratch.
void lode_radial_integrals(double k, const GtoRadialTable& table, double* out, double* primitive);

}  // namespace zentravolix
