// Quad-double arithmetic for the exact integer sums of the MTP-4 basis
// dependency test: an unevaluated sum of doubles with about four times the
// precision of one double, built only from double +, -, * and / (no fused
// multiply-add), so that results are the same on every machine.
#pragma once

#include <array>

// The error-free transformations below are wrong under value-changing
// optimisations; the build never enables them, and this keeps it so.
#if defined(__FAST_MATH__)
#error "mtp4_quad needs IEEE double arithmetic: do not build it with -ffast-math"
#endif

namespace zentravolix {

// A double rounded result and its exact rounding error.
struct Mtp4TwoTerms {
    double value;
    double error;
};

// a + b exactly, whatever the magnitudes.
Mtp4TwoTerms two_sum(double a, double b);
// a + b exactly when |a| >= |b| or a == 0.
Mtp4TwoTerms quick_two_sum(double a, double b);
// a * b exactly (Dekker's split; no overflow in the split assumed).
Mtp4TwoTerms two_prod(double a, double b);

// Value = c[0] + c[1] + c[2] + c[3]. c[4] is working space of the
// renormalisation (it may receive a last, tiny term) and is read by nothing
// else. Results of every operation are normalised: non-overlapping
// components of decreasing magnitude, zeros only at the end.
struct Mtp4Quad {
    std::array<double, 5> c{0.0, 0.0, 0.0, 0.0, 0.0};

    Mtp4Quad() = default;
    explicit Mtp4Quad(double v) : c{v, 0.0, 0.0, 0.0, 0.0} {}

    // Folds the five components into normalised form, in place.
    void renormalize();

    static Mtp4Quad add(Mtp4Quad x, Mtp4Quad y);
    static Mtp4Quad subtract(Mtp4Quad x, Mtp4Quad y);
    static Mtp4Quad multiply(Mtp4Quad x, Mtp4Quad y);
    // x times one double (small integers, single quotient digits).
    static Mtp4Quad scale(Mtp4Quad x, double k);
    // Long division with four quotient digits; a zero leading component of
    // d gives infinities or NaNs, which propagate.
    static Mtp4Quad divide(Mtp4Quad x, Mtp4Quad d);

    // |x| <= t and |x| < t for a double threshold, decided beyond the
    // leading component when it equals t. A NaN passes neither.
    bool magnitude_at_most(double t) const;
    bool magnitude_below(double t) const;

    // The nearest double, or within one rounding of it.
    double to_double() const { return c[0] + (c[1] + (c[2] + c[3])); }
};

}  // namespace zentravolix
