// Real solid harmonics S_lm(x, y, z) = r^l Y_lm of a raw vector, with the
// Condon-Shortley phase, for every degree up to l_max.
#pragma once

#include <cstdint>

namespace zentravolix {

// Writes (l_max + 1)^2 values at out[l^2 + (l - m)], m = +l, ..., -l.
// `norms` is the (l_max + 1) x (l_max + 1) table of sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!),
// row l, column m; `scratch_a` holds harmonics_scratch_a_size(l_max) and
// `scratch_b` harmonics_scratch_b_size(l_max) doubles. The evaluation depends on l_max (closed polynomials for the common
// degrees, recurrences beyond); all forms agree up to rounding.
// The recurrence table of L x L values, L = l_max + 1.
inline int64_t harmonics_scratch_a_size(int32_t l_max) {
    return static_cast<int64_t>(l_max + 1) * static_cast<int64_t>(l_max + 1);
}
// The real and imaginary parts of (x + i y)^m, m = 0 .. l_max: 2 L values,
// which is more than L^2 when l_max is 0.
inline int64_t harmonics_scratch_b_size(int32_t l_max) { return 2 * static_cast<int64_t>(l_max + 1); }

void soap_solid_harmonics(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                          double* scratch_a, double* scratch_b);

// The same values for `entries` vectors at once, written row by row:
// out[lm * entries + p] for vector p = (x[p], y[p], z[p]). Several vectors
// share vector lanes, each lane giving the bits of soap_solid_harmonics.
// Returns false, writing nothing, for degrees without this form.
bool soap_solid_harmonics_rows(int32_t l_max, const double* norms, const double* x, const double* y,
                               const double* z, int64_t entries, double* out);

// The individual forms, for the unit tests.
void soap_harmonics_literal(int32_t l_max, double x, double y, double z, double* out);  // l_max <= 4
void soap_harmonics_polynomial(int32_t l_max, const double* norms, double x, double y, double z,
                               double* out);  // l_max <= 6
void soap_harmonics_cartesian(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                              double* scratch_a, double* scratch_b);
void soap_harmonics_spherical(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                              double* scratch_a);

// S_lm and its gradient for every degree up to l_max, by the recurrence on
// Cartesian components and its derivatives: polynomials throughout, so the
// polar axis and the zero vector need no care (the spherical form's azimuth
// is undefined there, the gradient is not). values: L^2 as above; gradient:
// three rows of L^2, d/dx, d/dy, d/dz; scratch:
// harmonics_gradient_scratch_size(l_max) doubles.
inline int64_t harmonics_gradient_scratch_size(int32_t l_max) {
    const int64_t L = static_cast<int64_t>(l_max) + 1;
    return 3 * L * L + 2 * L;
}
void soap_solid_harmonics_gradient(int32_t l_max, const double* norms, double x, double y, double z,
                                   double* values, double* gradient, double* scratch);

}  // namespace zentravolix
