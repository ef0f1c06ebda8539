/*
 * Checks Mtp4Quad's four-component expansion arithmetic against exact references built from the
 * test's own error-free sums and fused multiply-add products. A parameterised table runs each
 * operation on fixed operands, checks that the result is normalised, and compares it with an
 * eight-double exact answer. Other tests check two_sum, quick_two_sum and two_prod on integer
 * operands whose exact results fit in 128-bit integers. They also fix renormalize's output on
 * hand-built five-slot inputs, probe the magnitude threshold queries, and compare 3000 random
 * operand pairs against exact expansions of each operation's residual.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mtp/mtp4_quad.hpp"

namespace zv = zentravolix;
using zv::Mtp4Quad;

namespace {

// Selects which Mtp4Quad operation run applies; for kScale only the first component of y is used,
// as a plain double scalar.
enum class QuadOp { kAdd, kSubtract, kMultiply, kScale, kDivide };

// One table row: two operands of four doubles each, the exact answer and the allowed error; name
// also becomes the test's name, so it must be unique and usable as a gtest identifier.
struct QuadCase {
    const char* name;
    QuadOp op;
    double x[4];
    double y[4];
    double exact[8];  // the exact result, as a sum of eight doubles
    double bound;     // largest error allowed; 0 demands the exact result
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const QuadCase& c, std::ostream* os) { *os << c.name; }

// The table that QuadAgainstRationals runs; each entry becomes one named test.
const QuadCase kCases[] = {
#include "mtp4_quad_cases.inc"
};

// The test's own exact addition of doubles (a rounded sum and its error),
// kept apart from the code under test.
void exact_two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    // bv is the part of s that came from b, and subtracting it back recovers the rounding error,
    // so s + e equals a + b exactly; for example a = 1 and b = 2^-60 give s = 1, bv = 0 and e =
    // 2^-60.
    const double bv = s - a;
    e = (a - (s - bv)) + (b - bv);
}

// The exact value of sum(values) as a non-overlapping expansion of
// increasing magnitude (growing the expansion one double at a time).
std::vector<double> exact_sum(const std::vector<double>& values) {
    // h is kept as a non-overlapping expansion, smallest term first; each new value is passed
    // through every existing term, the rounding errors stay in place, the running sum moves
    // upward, and that sum is pushed as the new largest term.
    std::vector<double> h;
    for (double v : values) {
        double q = v;
        // Trace {1, 2^-60}: h becomes [1], then 2^-60 meets 1, giving s = 1 and e = 2^-60, so h =
        // [2^-60, 1]; exact carries leave zero terms, so {1, 1} gives [0, 2].
        for (double& hi : h) {
            double s, e;
            exact_two_sum(q, hi, s, e);
            hi = e;
            q = s;
        }
        h.push_back(q);
    }
    return h;
}

// result - reference, exactly, then rounded (the expansion does not overlap,
// so the rounded sum is within a few units of the last place of the truth).
std::vector<double> difference_terms(const Mtp4Quad& r, const double (&exact)[8]) {
    // The four result components and the eight negated exact terms are summed with no rounding, so
    // a result equal to the reference leaves only zero terms, which is what the bound-zero check
    // demands.
    std::vector<double> v = {r.c[0], r.c[1], r.c[2], r.c[3]};
    for (double e : exact) v.push_back(-e);
    return exact_sum(v);
}

// Adds the terms in stored order, smallest first for exact_sum output, giving one double used only
// for comparison with a bound.
double rounded(const std::vector<double>& h) {
    double s = 0.0;
    for (double x : h) s += x;
    return s;
}

// The fifth slot is cleared here, although the operations do not read it (see
// ExactCasesOfThePlainForm).
Mtp4Quad quad_of(const double (&v)[4]) {
    Mtp4Quad q;
    q.c = {v[0], v[1], v[2], v[3], 0.0};
    return q;
}

// Applies the case's operation; the return after the switch is reached only if op holds a value
// outside the enum.
Mtp4Quad run(const QuadCase& c) {
    const Mtp4Quad x = quad_of(c.x);
    const Mtp4Quad y = quad_of(c.y);
    switch (c.op) {
        case QuadOp::kAdd:
            return Mtp4Quad::add(x, y);
        case QuadOp::kSubtract:
            return Mtp4Quad::subtract(x, y);
        case QuadOp::kMultiply:
            return Mtp4Quad::multiply(x, y);
        case QuadOp::kScale:
            return Mtp4Quad::scale(x, c.y[0]);
        case QuadOp::kDivide:
            return Mtp4Quad::divide(x, y);
    }
    return Mtp4Quad();
}

// Non-overlapping, decreasing, zeros only at the end.
void expect_normalised(const Mtp4Quad& q) {
    // Once a zero is seen, any later non-zero component fails; zeros themselves skip the overlap
    // check.
    bool seen_zero = false;
    for (int i = 0; i < 4; ++i) {
        const double v = q.c[static_cast<std::size_t>(i)];
        if (v == 0.0) {
            seen_zero = true;
            continue;
        }
        EXPECT_FALSE(seen_zero) << "non-zero component " << i << " after a zero";
        if (i > 0 && q.c[static_cast<std::size_t>(i - 1)] != 0.0) {
            const double prev = std::fabs(q.c[static_cast<std::size_t>(i - 1)]);
            // ulp is the gap from |prev| up to the next larger double, and the next component may
            // be no larger than it; prev = 1 gives 2^-52, so 2^-53 passes and 2^-51 fails.
            const double ulp = std::nextafter(prev, std::numeric_limits<double>::infinity()) - prev;
            EXPECT_LE(std::fabs(v), ulp) << "component " << i << " overlaps the one before";
        }
    }
}

}  // namespace

class QuadAgainstRationals : public ::testing::TestWithParam<QuadCase> {};

TEST_P(QuadAgainstRationals, WithinTheBoundOfTheExactResult) {
    const QuadCase& c = GetParam();
    const Mtp4Quad r = run(c);
    expect_normalised(r);
    const std::vector<double> diff = difference_terms(r, c.exact);
    // Bound zero requires every term of the exact difference to vanish; otherwise only the rounded
    // difference is held to the bound.
    if (c.bound == 0.0) {
        for (double d : diff) EXPECT_EQ(d, 0.0);
    } else {
        EXPECT_LE(std::fabs(rounded(diff)), c.bound) << "error " << rounded(diff);
    }
}

// Names each generated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Table, QuadAgainstRationals, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<QuadCase>& info) { return std::string(info.param.name); });

TEST(QuadErrorFree, TwoSumAndTwoProdAreExactOnIntegers) {
    std::mt19937_64 rng(12345);
    // Mantissas below 2^53 in magnitude convert to doubles exactly; with shifts up to 59, ia <<
    // shift stays below 2^112 and the sum below 2^113, well inside __int128.
    std::uniform_int_distribution<int64_t> mant(-(int64_t(1) << 53) + 1, (int64_t(1) << 53) - 1);
    for (int trial = 0; trial < 2000; ++trial) {
        const int64_t ia = mant(rng), ib = mant(rng);
        const int shift = trial % 60;
        const double a = std::ldexp(static_cast<double>(ia), shift);
        const double b = static_cast<double>(ib);
        const __int128 want_sum = (static_cast<__int128>(ia) << shift) + ib;
        // Both argument orders are checked; value and error are integer-valued here, so converting
        // each to __int128 is exact and their sum must equal the integer sum.
        for (const zv::Mtp4TwoTerms& t : {zv::two_sum(a, b), zv::two_sum(b, a)}) {
            EXPECT_EQ(static_cast<__int128>(t.value) + static_cast<__int128>(t.error), want_sum);
        }
        // quick_two_sum is called only with |a| >= |b|; the test does not exercise the other
        // order.
        if (std::fabs(a) >= std::fabs(b)) {
            const zv::Mtp4TwoTerms q = zv::quick_two_sum(a, b);
            EXPECT_EQ(static_cast<__int128>(q.value) + static_cast<__int128>(q.error), want_sum);
        }
        // The unshifted ia is used so the exact product stays below 2^106 and fits __int128.
        const zv::Mtp4TwoTerms p = zv::two_prod(static_cast<double>(ia), b);
        EXPECT_EQ(static_cast<__int128>(p.value) + static_cast<__int128>(p.error),
                  static_cast<__int128>(ia) * static_cast<__int128>(ib));
    }
}

TEST(QuadRenormalize, FoldsFiveTermsIntoNormalisedForm) {
    struct Row {
        std::array<double, 5> in;
        std::array<double, 5> out;
    };
    // 2^-60 lies far below the last place of 1, so 1 + t60 is already normalised and must come
    // back unchanged.
    const double t60 = std::ldexp(1.0, -60);
    const Row rows[] = {
        {{1.0, t60, 0.0, 0.0, 0.0}, {1.0, t60, 0.0, 0.0, 0.0}},
        {{1.0, 0.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0, 0.0}},
        {{1.0, 1.0, 0.0, 0.0, 0.0}, {2.0, 0.0, 0.0, 0.0, 0.0}},
        // A zero in the middle moves to the end.
        {{1.0, 0.0, std::ldexp(1.0, -80), 0.0, 0.0}, {1.0, std::ldexp(1.0, -80), 0.0, 0.0, 0.0}},
        // Overlapping terms combine: 1 + 2^-53 + 2^-53 = 1 + 2^-52.
        {{1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -53), 0.0, 0.0}, {1.0 + std::ldexp(1.0, -52), 0.0, 0.0, 0.0, 0.0}},
        // All four remainders non-zero: the last, tiny term lands in the fifth slot.
        {{1.0, t60, std::ldexp(1.0, -120), std::ldexp(1.0, -180), std::ldexp(1.0, -240)},
         {1.0, t60, std::ldexp(1.0, -120), std::ldexp(1.0, -180), std::ldexp(1.0, -240)}},
    };
    // All five slots are compared, including the fifth, which renormalize may fill.
    for (const Row& row : rows) {
        Mtp4Quad q;
        q.c = row.in;
        q.renormalize();
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(q.c[i], row.out[i]) << "component " << i;
    }
    // The zero-fill stops before the fifth slot: it keeps what the caller left.
    Mtp4Quad q;
    q.c = {3.0, 0.0, 0.0, 0.0, 0.0};
    q.renormalize();
    EXPECT_EQ(q.c[4], 0.0);
}

TEST(QuadArithmetic, ExactCasesOfThePlainForm) {
    // (3) - (3) is all zeros; (1 + 2^-60)^2 keeps the 2^-120 term.
    const Mtp4Quad zero = Mtp4Quad::subtract(Mtp4Quad(3.0), Mtp4Quad(3.0));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(zero.c[i], 0.0);
    Mtp4Quad x;
    x.c = {1.0, std::ldexp(1.0, -60), 0.0, 0.0, 0.0};
    const Mtp4Quad sq = Mtp4Quad::multiply(x, x);
    EXPECT_EQ(sq.c[0], 1.0);
    // (1 + 2^-60)^2 is exactly 1 + 2^-59 + 2^-120, three non-overlapping terms, so every component
    // is fixed.
    EXPECT_EQ(sq.c[1], std::ldexp(1.0, -59));
    EXPECT_EQ(sq.c[2], std::ldexp(1.0, -120));
    EXPECT_EQ(sq.c[3], 0.0);
    // The fifth component of an operand is never read.
    Mtp4Quad dirty(2.0);
    // If 1e300 in the fifth slot were read, it would swamp any sum, product or quotient, so the
    // exact results 4, 4 and 1 show that it is ignored.
    dirty.c[4] = 1e300;
    const Mtp4Quad sum = Mtp4Quad::add(dirty, dirty);
    const Mtp4Quad prod = Mtp4Quad::multiply(dirty, dirty);
    const Mtp4Quad quot = Mtp4Quad::divide(dirty, dirty);
    EXPECT_EQ(sum.c[0], 4.0);
    EXPECT_EQ(prod.c[0], 4.0);
    EXPECT_EQ(quot.c[0], 1.0);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sum.c[i], 0.0);
        EXPECT_EQ(prod.c[i], 0.0);
        EXPECT_EQ(quot.c[i], 0.0);
    }
    EXPECT_EQ(Mtp4Quad::scale(dirty, 3.0).c[0], 6.0);
}

TEST(QuadArithmetic, OneThirdTimesThreeIsOneWithin2ToMinus200) {
    const Mtp4Quad third = Mtp4Quad::divide(Mtp4Quad(1.0), Mtp4Quad(3.0));
    expect_normalised(third);
    const Mtp4Quad back = Mtp4Quad::scale(third, 3.0);
    const double exact_one[8] = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // The scaled value is compared with exactly 1 through the exact difference, not through a
    // rounded double.
    EXPECT_LT(std::fabs(rounded(difference_terms(back, exact_one))), std::ldexp(1.0, -200));
    // Converting the quotient back must give the same double as plain double division.
    EXPECT_EQ(third.to_double(), 1.0 / 3.0);
}

TEST(QuadArithmetic, DivisionByZeroPropagatesWithoutRaising) {
    const Mtp4Quad q = Mtp4Quad::divide(Mtp4Quad(1.0), Mtp4Quad(0.0));
    // Dividing by zero yields a non-finite leading component, and both magnitude queries must
    // answer false for it, so such a value never passes as small.
    EXPECT_FALSE(std::isfinite(q.c[0]));
    EXPECT_FALSE(q.magnitude_below(1e-20));
    EXPECT_FALSE(q.magnitude_at_most(1e-30));
}

TEST(QuadMagnitude, ThresholdDecidedBeyondTheLeadingComponent) {
    struct Row {
        double c0, c1, c2, c3;
        double t;
        bool at_most, below;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row holds four components, a threshold t and the expected answers for |x| <= t and |x|
    // < t. When the leading component equals t, a later component's sign decides: 1e-20 with c1 =
    // -1e-40 is just under t, so both are true. NaN anywhere makes both false, and zero with t = 0
    // is at most t but not below it.
    const Row rows[] = {
        {1e-20, 0.0, 0.0, 0.0, 1e-20, true, false},
        {1e-20, -1e-40, 0.0, 0.0, 1e-20, true, true},
        {1e-20, 1e-40, 0.0, 0.0, 1e-20, false, false},
        {-1e-20, 1e-40, 0.0, 0.0, 1e-20, true, true},    // |x| = 1e-20 - 1e-40
        {-1e-20, -1e-40, 0.0, 0.0, 1e-20, false, false},  // |x| = 1e-20 + 1e-40
        {1e-20, 0.0, 0.0, -1e-80, 1e-20, true, true},
        {-1e-20, 0.0, 0.0, 0.0, 1e-20, true, false},
        {5e-21, 1e-40, 0.0, 0.0, 1e-20, true, true},
        {-2e-20, 0.0, 0.0, 0.0, 1e-20, false, false},
        {0.0, 0.0, 0.0, 0.0, 1e-20, true, true},
        {0.0, 0.0, 0.0, 0.0, 0.0, true, false},
        {nan, 0.0, 0.0, 0.0, 1e-20, false, false},
        {1e-20, nan, 0.0, 0.0, 1e-20, false, false},
    };
    for (const Row& r : rows) {
        Mtp4Quad q;
        q.c = {r.c0, r.c1, r.c2, r.c3, 0.0};
        EXPECT_EQ(q.magnitude_at_most(r.t), r.at_most) << r.c0 << " " << r.c1 << " " << r.c3;
        EXPECT_EQ(q.magnitude_below(r.t), r.below) << r.c0 << " " << r.c1 << " " << r.c3;
    }
}

namespace {

// The exact product a * b as two doubles, by the library's fused
// multiply-add (exact by definition), independent of the code under test.
void exact_product(double a, double b, std::vector<double>& out) {
    const double p = a * b;
    out.push_back(p);
    out.push_back(std::fma(a, b, -p));
}

// A normalised random expansion: the four largest terms of the exact sum of
// doubles spread over about 230 bits, leading magnitude near 2^scale.
Mtp4Quad random_quad(std::mt19937_64& rng, int scale) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> parts;
    // Six random parts with exponents 45 apart, each carrying a 53-bit fraction, so neighbouring
    // parts mostly overlap and exact_sum has real carries to resolve.
    for (int k = 0; k < 6; ++k) parts.push_back(std::ldexp(u(rng), scale - 45 * k));
    std::vector<double> h = exact_sum(parts);
    std::vector<double> nonzero;
    // exact_sum returns its terms smallest first and may include zeros; walking backwards collects
    // the non-zero terms largest first, and only the top four are kept.
    for (auto it = h.rbegin(); it != h.rend(); ++it)
        if (*it != 0.0) nonzero.push_back(*it);
    Mtp4Quad q;
    for (std::size_t i = 0; i < 4 && i < nonzero.size(); ++i) q.c[i] = nonzero[i];
    q.renormalize();  // only to place the fifth slot; the value is unchanged
    // Cleared after renormalize so that every random operand carries only four components.
    q.c[4] = 0.0;
    return q;
}

// |c[0]| stands for an operand's size when the error bounds are scaled.
double value_magnitude(const Mtp4Quad& q) { return std::fabs(q.c[0]); }

// A fresh distribution on each call draws a fraction in [0.5, 1).
double u01(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.5, 1.0)(rng); }

}  // namespace

TEST(QuadArithmetic, RandomOperandsAgainstExactExpansions) {
    std::mt19937_64 rng(2026);
    std::uniform_int_distribution<int> scale(-40, 40);
    // rel = 2^-206 is the unit of relative error: add and subtract may err by 2·rel times the
    // larger leading magnitude, multiply by 2·rel·|x||y|, scale by 2·rel·|x||k|, and the division
    // residual by 4·rel·|x|.
    const double rel = std::ldexp(1.0, -206);
    for (int trial = 0; trial < 3000; ++trial) {
        const Mtp4Quad x = random_quad(rng, scale(rng));
        // Every third trial takes y close to -x or x, so the sum cancels.
        Mtp4Quad y = random_quad(rng, scale(rng));
        if (trial % 3 == 0) {
            // tiny leads near 2^-60 while x leads between about 2^-40 and 2^40, so y shares x's
            // leading bits and x - y cancels heavily.
            Mtp4Quad tiny = random_quad(rng, -60);
            y = Mtp4Quad::add(x, tiny);  // y = x + small, only its value matters here
        }
        // The add and subtract bound scales with the operands, not the result, because after
        // cancellation the result itself may be tiny.
        const double mag = std::max(value_magnitude(x), value_magnitude(y));
        {
            const Mtp4Quad s = Mtp4Quad::add(x, y);
            expect_normalised(s);
            // s - x - y is summed exactly from all twelve components; the subtract check below
            // adds y back instead of negating it.
            const std::vector<double> d =
                exact_sum({s.c[0], s.c[1], s.c[2], s.c[3], -x.c[0], -x.c[1], -x.c[2], -x.c[3], -y.c[0], -y.c[1],
                           -y.c[2], -y.c[3]});
            EXPECT_LE(std::fabs(rounded(d)), 2.0 * rel * mag) << "add, trial " << trial;
        }
        {
            const Mtp4Quad s = Mtp4Quad::subtract(x, y);
            expect_normalised(s);
            const std::vector<double> d = exact_sum(
                {s.c[0], s.c[1], s.c[2], s.c[3], -x.c[0], -x.c[1], -x.c[2], -x.c[3], y.c[0], y.c[1], y.c[2], y.c[3]});
            EXPECT_LE(std::fabs(rounded(d)), 2.0 * rel * mag) << "subtract, trial " << trial;
        }
        {
            const Mtp4Quad p = Mtp4Quad::multiply(x, y);
            expect_normalised(p);
            std::vector<double> terms = {-p.c[0], -p.c[1], -p.c[2], -p.c[3]};
            for (std::size_t i = 0; i < 4; ++i)
                for (std::size_t j = 0; j < 4; ++j) exact_product(x.c[i], y.c[j], terms);
            EXPECT_LE(std::fabs(rounded(exact_sum(terms))), 2.0 * rel * value_magnitude(x) * value_magnitude(y))
                << "multiply, trial " << trial;
        }
        {
            // k = u·2^3 lies in [4, 8).
            const double k = std::ldexp(u01(rng), 3);
            const Mtp4Quad p = Mtp4Quad::scale(x, k);
            expect_normalised(p);
            std::vector<double> terms = {-p.c[0], -p.c[1], -p.c[2], -p.c[3]};
            for (std::size_t i = 0; i < 4; ++i) exact_product(x.c[i], k, terms);
            EXPECT_LE(std::fabs(rounded(exact_sum(terms))), 2.0 * rel * value_magnitude(x) * std::fabs(k))
                << "scale, trial " << trial;
        }
        {
            // q = x / y: the residual q * y - x is tiny next to x.
            const Mtp4Quad q = Mtp4Quad::divide(x, y);
            expect_normalised(q);
            // Checking the residual q·y - x avoids needing the exact quotient, which generally has
            // no finite expansion.
            std::vector<double> terms = {-x.c[0], -x.c[1], -x.c[2], -x.c[3]};
            for (std::size_t i = 0; i < 4; ++i)
                for (std::size_t j = 0; j < 4; ++j) exact_product(q.c[i], y.c[j], terms);
            EXPECT_LE(std::fabs(rounded(exact_sum(terms))), 4.0 * rel * value_magnitude(x)) << "divide, trial " << trial;
        }
    }
}
