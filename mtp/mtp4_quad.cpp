/*
 * Implements the arithmetic of mtp4_quad.hpp on three error-free transformations: two_sum,
 * quick_two_sum and two_prod, which splits each factor with kSplitter. add, subtract, multiply and
 * scale each gather partial sums and rounding errors into five components and end with
 * renormalize, which folds them into the normalised form the header promises. divide is built from
 * scale and subtract. compare_magnitude walks the components of a normalised value to answer both
 * threshold tests.
 */
#include "mtp/mtp4_quad.hpp"

namespace zentravolix {

// bb is the part of s that came from b, and err recovers what rounding dropped from both operands.
// For example, a = 1 and b = 2^-60 give s = 1, bb = 0 and err = 0 + 2^-60.
Mtp4TwoTerms two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    const double err = (a - (s - bb)) + (b - bb);
    return {s, err};
}

Mtp4TwoTerms quick_two_sum(double a, double b) {
    const double s = a + b;
    const double err = b - (s - a);
    return {s, err};
}

namespace {

// Multiplying by 2^27 + 1 splits a 53-bit significand into hi, with at most 26 significant bits,
// and the remainder lo. This makes each product of halves exact.
constexpr double kSplitter = 134217729.0;  // 2^27 + 1

struct Halves {
    double hi;
    double lo;
};

Halves split(double a) {
    const double t = a * kSplitter;
    const double hi = t - (t - a);
    return {hi, a - hi};
}

}  // namespace

// Subtracting p from hi * hi first, then adding the cross terms and lo * lo, leaves exactly the
// part of a * b that rounding removed from p.
Mtp4TwoTerms two_prod(double a, double b) {
    const double p = a * b;
    const Halves x = split(a);
    const Halves y = split(b);
    const double err = (((x.hi * y.hi - p) + x.hi * y.lo) + x.lo * y.hi) + x.lo * y.lo;
    return {p, err};
}

// For example, {1, 1, 0, 0, 0} gives t0 = (2, 0) with all errors zero, so carry stays 2 and the
// result is {2, 0, 0, 0}.
void Mtp4Quad::renormalize() {
    // Bottom-up: carry every component's excess into the one above.
    const Mtp4TwoTerms t3 = quick_two_sum(c[3], c[4]);
    const Mtp4TwoTerms t2 = quick_two_sum(c[2], t3.value);
    const Mtp4TwoTerms t1 = quick_two_sum(c[1], t2.value);
    const Mtp4TwoTerms t0 = quick_two_sum(c[0], t1.value);
    const double errors[4] = {t0.error, t1.error, t2.error, t3.error};

    // Top-down: emit a component whenever a sum leaves a remainder.
    double carry = t0.value;
    int k = 0;
    // Each remainder emits one component. If all four do, k reaches 4 and the last carry lands in
    // c[4].
    for (double e : errors) {
        const Mtp4TwoTerms t = quick_two_sum(carry, e);
        if (!(t.error == 0.0)) {  // a NaN counts as a remainder
            c[static_cast<std::size_t>(k)] = t.value;
            ++k;
            carry = t.error;
        } else {
            carry = t.value;
        }
    }
    c[static_cast<std::size_t>(k)] = carry;
    // Slots above the last emitted component are cleared so that zeros sit only at the end.
    for (int i = k + 1; i <= 3; ++i) {
        c[static_cast<std::size_t>(i)] = 0.0;
    }
}

namespace {

// The common cascade of add and subtract, given the four componentwise sums.
Mtp4Quad combine_sums(const Mtp4TwoTerms (&s)[4]) {
    // s[i] sums the i-th components of both operands. Each two_sum passes a rounding error one
    // order down, and whatever falls below order 3 is gathered in plain arithmetic into tail,
    // which renormalize folds back.
    const Mtp4TwoTerms l = two_sum(s[1].value, s[0].error);
    const Mtp4TwoTerms u = two_sum(s[2].value, l.error);
    const Mtp4TwoTerms v = two_sum(u.value, s[1].error);
    const Mtp4TwoTerms w = two_sum(u.error, v.error);
    const Mtp4TwoTerms a = two_sum(s[3].value, w.value);
    const Mtp4TwoTerms b = two_sum(a.value, s[2].error);
    const double tail = ((b.error + a.error) + w.error) + s[3].error;
    Mtp4Quad out;
    out.c = {s[0].value, l.value, v.value, b.value, tail};
    out.renormalize();
    return out;
}

}  // namespace

Mtp4Quad Mtp4Quad::add(Mtp4Quad x, Mtp4Quad y) {
    const Mtp4TwoTerms s[4] = {two_sum(x.c[0], y.c[0]), two_sum(x.c[1], y.c[1]), two_sum(x.c[2], y.c[2]),
                               two_sum(x.c[3], y.c[3])};
    return combine_sums(s);
}

Mtp4Quad Mtp4Quad::subtract(Mtp4Quad x, Mtp4Quad y) {
    // Negating a double is exact, so subtraction reuses the addition cascade unchanged.
    const Mtp4TwoTerms s[4] = {two_sum(x.c[0], -y.c[0]), two_sum(x.c[1], -y.c[1]), two_sum(x.c[2], -y.c[2]),
                               two_sum(x.c[3], -y.c[3])};
    return combine_sums(s);
}

Mtp4Quad Mtp4Quad::multiply(Mtp4Quad x, Mtp4Quad y) {
    const auto& a = x.c;
    const auto& b = y.c;
    // Order 0.
    const Mtp4TwoTerms p00 = two_prod(a[0], b[0]);
    // Order 1: the products and the order-0 error; sum errors go to order 2.
    const Mtp4TwoTerms p01 = two_prod(a[0], b[1]);
    const Mtp4TwoTerms p10 = two_prod(a[1], b[0]);
    const Mtp4TwoTerms s1a = two_sum(p00.error, p10.value);
    const Mtp4TwoTerms r1 = two_sum(p01.value, s1a.value);
    // Order 2: products, order-1 product errors and order-1 sum errors.
    const Mtp4TwoTerms p02 = two_prod(a[0], b[2]);
    const Mtp4TwoTerms p11 = two_prod(a[1], b[1]);
    const Mtp4TwoTerms p20 = two_prod(a[2], b[0]);
    const Mtp4TwoTerms s2a = two_sum(p11.value, p02.value);
    const Mtp4TwoTerms s2b = two_sum(p20.value, s2a.value);
    const Mtp4TwoTerms s2c = two_sum(s1a.error, r1.error);
    const Mtp4TwoTerms s2d = two_sum(p01.error, p10.error);
    const Mtp4TwoTerms s2e = two_sum(s2c.value, s2d.value);
    const Mtp4TwoTerms r2 = two_sum(s2b.value, s2e.value);
    // Order 3: plain products, order-2 product errors by two_sum, then the
    // residues in plain arithmetic. Orders 4 and higher are dropped.
    const double products = (a[0] * b[3] + a[1] * b[2]) + (a[2] * b[1] + a[3] * b[0]);
    const Mtp4TwoTerms s3a = two_sum(products, p02.error);
    const Mtp4TwoTerms s3b = two_sum(s3a.value, p11.error);
    const Mtp4TwoTerms s3c = two_sum(s3b.value, p20.error);
    const double sum_errors = ((s2a.error + s2b.error) + (s2c.error + s2d.error)) + (s2e.error + r2.error);
    const double residues = (s3a.error + s3b.error) + s3c.error;
    const double r3 = s3c.value + (sum_errors + residues);
    Mtp4Quad out;
    out.c = {p00.value, r1.value, r2.value, r3, 0.0};
    out.renormalize();
    return out;
}

// This follows the same pattern as multiply with one factor a plain double. p3 is not split,
// because its error would fall below order 3.
Mtp4Quad Mtp4Quad::scale(Mtp4Quad x, double k) {
    const Mtp4TwoTerms p0 = two_prod(x.c[0], k);
    const Mtp4TwoTerms p1 = two_prod(x.c[1], k);
    const Mtp4TwoTerms p2 = two_prod(x.c[2], k);
    const double p3 = x.c[3] * k;
    const Mtp4TwoTerms s1 = two_sum(p1.value, p0.error);
    const Mtp4TwoTerms s2a = two_sum(p2.value, p1.error);
    const Mtp4TwoTerms s2 = two_sum(s2a.value, s1.error);
    const Mtp4TwoTerms s3a = two_sum(p3, p2.error);
    const Mtp4TwoTerms s3b = two_sum(s3a.value, s2a.error);
    const Mtp4TwoTerms s3 = two_sum(s3b.value, s2.error);
    const double tail = (s3a.error + s3b.error) + s3.error;
    Mtp4Quad out;
    out.c = {p0.value, s1.value, s2.value, s3.value, tail};
    out.renormalize();
    return out;
}

Mtp4Quad Mtp4Quad::divide(Mtp4Quad x, Mtp4Quad d) {
    Mtp4Quad r = x;
    double q[4];
    for (double& digit : q) {
        // Each digit is the remainder's leading component divided by that of d. For example, x = 1
        // and d = 3 give q[0] ≈ 0.333; the next remainder 1 - 3 q[0] is tiny, and its quotient
        // becomes q[1].
        digit = r.c[0] / d.c[0];
        r = subtract(r, scale(d, digit));
    }
    Mtp4Quad out;
    out.c = {q[0], q[1], q[2], q[3], 0.0};
    out.renormalize();
    return out;
}

namespace {

// Compares |x| with t: -1 below, 0 equal, +1 above; 2 when unordered (NaN).
int compare_magnitude(const std::array<double, 5>& c, double t) {
    // The sign comes from c[0] alone; a zero leading component counts as positive. For example,
    // {2, -1e-20} against t = 2 ties on the lead, then -1e-20 < 0 returns -1.
    const double sign = c[0] < 0.0 ? -1.0 : 1.0;
    const double lead = sign * c[0];
    if (lead < t) return -1;
    if (lead > t) return 1;
    if (!(lead == t)) return 2;
    for (int i = 1; i <= 3; ++i) {
        const double v = sign * c[static_cast<std::size_t>(i)];
        if (v < 0.0) return -1;
        if (v > 0.0) return 1;
        if (!(v == 0.0)) return 2;
    }
    return 0;
}

}  // namespace

// True for below or equal. The NaN result 2 fails this test and magnitude_below alike.
bool Mtp4Quad::magnitude_at_most(double t) const {
    const int r = compare_magnitude(c, t);
    return r == -1 || r == 0;
}

bool Mtp4Quad::magnitude_below(double t) const { return compare_magnitude(c, t) == -1; }

}  // namespace zentravolix
