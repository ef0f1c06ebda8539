// Spherical Bessel functions of the first kind, accurate for every degree
// and argument.
#pragma once

namespace zentravolix {

// j_l(x) for an integer degree l >= 0 (NaN for a negative degree). Below
// |x| = 1e-4 a two-term series; where x >= l the upward recurrence from j_0
// and j_1, which is stable there; elsewhere the ratio j_l / j_(l-1) from its
// continued fraction, then the downward recurrence to j_0 (or j_1), which
// fixes the scale. The upward recurrence alone loses every digit for x well
// below l: it amplifies the rounding of j_0 and j_1 by about (2l-1)!!/x^l.
double spherical_bessel_j(int l, double x);

}  // namespace zentravolix
