#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "mtp/mtp4_inner.hpp"

namespace zv = zentravolix;
using zv::Mtp4CompositeDescriptor;
using zv::Mtp4Quad;
using zv::Mtp4Triple;

namespace {

const Mtp4CompositeDescriptor kComponents[] = {
#define MTP4_INNER_COMPONENTS
#include "mtp4_inner_cases.inc"
#undef MTP4_INNER_COMPONENTS
};

struct PairValue {
    int i, j;
    long long value;
};

const PairValue kPairs[] = {
#include "mtp4_inner_cases.inc"
};

// An integer result is exact: its leading component is the integer and the
// rest are zero.
void expect_integer(const Mtp4Quad& q, long long value) {
    EXPECT_EQ(q.c[0], static_cast<double>(value));
    for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(q.c[k], 0.0) << "component " << k;
}

Mtp4CompositeDescriptor desc(int32_t rank, std::vector<int32_t> indices, std::vector<int32_t> digits) {
    return Mtp4CompositeDescriptor{rank, std::move(indices), std::move(digits)};
}

}  // namespace

TEST(Mtp4Inner, MatchesExplicitPolynomialExpansionsBothWays) {
    for (const PairValue& p : kPairs) {
        SCOPED_TRACE("components " + std::to_string(p.i) + " and " + std::to_string(p.j));
        expect_integer(zv::integrate_node_pair(kComponents[p.i], kComponents[p.j]), p.value);
        expect_integer(zv::integrate_node_pair(kComponents[p.j], kComponents[p.i]), p.value);
    }
}

TEST(Mtp4Inner, GramMatrixIsPositiveOnTheDiagonalAndObeysCauchySchwarz) {
    const std::size_t n = std::size(kComponents);
    std::vector<double> g(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) g[i * n + j] = zv::integrate_node_pair(kComponents[i], kComponents[j]).c[0];
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_GT(g[i * n + i], 0.0) << i;
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_EQ(g[i * n + j], g[j * n + i]);
            EXPECT_LE(g[i * n + j] * g[i * n + j], g[i * n + i] * g[j * n + j]) << i << " " << j;
        }
    }
}

TEST(Mtp4Inner, HandDerivedSmallCases) {
    struct Row {
        const char* what;
        Mtp4CompositeDescriptor a, b;
        long long value;
    };
    const Row rows[] = {
        {"different radial indices", desc(1, {0, 1}, {0}), desc(1, {1, 1}, {0}), 0},
        {"x against x", desc(1, {0, 1}, {0}), desc(1, {0, 1}, {0}), 1},
        {"x against y", desc(1, {0, 1}, {0}), desc(1, {0, 1}, {1}), 0},
        // z is already reduced; z^2 = 1 - x^2 - y^2 gives three monomials.
        {"z against z", desc(1, {0, 1}, {2}), desc(1, {0, 1}, {2}), 1},
        {"zz against zz", desc(1, {0, 2}, {2, 2}), desc(1, {0, 2}, {2, 2}), 3},
        {"zz against xx", desc(1, {0, 2}, {2, 2}), desc(1, {0, 2}, {0, 0}), -1},
        // 9 axis assignments: 3 with one monomial four times (3!! = 3),
        // 6 with two monomials twice each (1).
        {"x.x scalar against itself", desc(2, {0, 0, 1, 1, 1, 1}, {}), desc(2, {0, 0, 1, 1, 1, 1}, {}), 15},
        // The monomial x chosen four times.
        {"two uncontracted x", desc(2, {0, 0, 1, 0, 0, 1}, {0, 0}), desc(2, {0, 0, 1, 0, 0, 1}, {0, 0}), 3},
        // The same radial contents in another tensor order.
        {"joined radial 0 and 1, both orders", desc(2, {0, 1, 1, 1, 1, 1}, {}), desc(2, {1, 0, 1, 1, 1, 1}, {}), 3},
        // Equal counts per radial index but one rank odd: no contribution.
        {"odd rank count", desc(1, {0, 1}, {0}), desc(1, {0, 2}, {0, 0}), 0},
        // Different tensor counts for one radial index: zero by definition.
        {"one tensor against two", desc(1, {0, 0}, {}), desc(2, {0, 0, 0, 0, 0, 0}, {}), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        expect_integer(zv::integrate_node_pair(r.a, r.b), r.value);
        expect_integer(zv::integrate_node_pair(r.b, r.a), r.value);
    }
}

TEST(Mtp4Inner, LargeRadialIndicesNeedNoTableOfThatSize) {
    const int32_t big = 2147483647;
    expect_integer(zv::integrate_node_pair(desc(1, {big, 2}, {2, 2}), desc(1, {big, 2}, {2, 2})), 3);
    expect_integer(zv::integrate_node_pair(desc(2, {big, 0, 1, 1, 1, 1}, {}), desc(2, {0, big, 1, 1, 1, 1}, {})), 3);
}

TEST(Mtp4Inner, ReducedExpansionsOfPowersOfZ) {
    using Entries = std::vector<std::pair<Mtp4Triple, double>>;
    struct Row {
        Mtp4Triple t;
        Entries want;  // zero coefficients are allowed to stay and are skipped
    };
    const Row rows[] = {
        {{1, 2, 1}, {{{1, 2, 1}, 1.0}}},
        {{0, 0, 2}, {{{0, 0, 0}, 1.0}, {{0, 2, 0}, -1.0}, {{2, 0, 0}, -1.0}}},
        {{0, 0, 3}, {{{0, 0, 1}, 1.0}, {{0, 2, 1}, -1.0}, {{2, 0, 1}, -1.0}}},
        // (1 - x^2 - y^2)^2
        {{0, 0, 4},
         {{{0, 0, 0}, 1.0}, {{0, 2, 0}, -2.0}, {{0, 4, 0}, 1.0}, {{2, 0, 0}, -2.0}, {{2, 2, 0}, 2.0}, {{4, 0, 0}, 1.0}}},
        // x (1 - x^2 - y^2)
        {{1, 0, 2}, {{{1, 0, 0}, 1.0}, {{1, 2, 0}, -1.0}, {{3, 0, 0}, -1.0}}},
    };
    for (const Row& r : rows) {
        zv::Mtp4ExpansionMemo memo;
        const zv::Mtp4ReducedExpansion& e = zv::exponent_triple_coefficients(r.t, memo);
        Entries got;
        for (const auto& [mono, q] : e) {
            EXPECT_LT(mono[2], 2);
            EXPECT_EQ(q.c[1], 0.0);
            if (q.c[0] != 0.0) got.emplace_back(mono, q.c[0]);
        }
        EXPECT_EQ(got, r.want);
        // A second call answers from the memo.
        EXPECT_EQ(&zv::exponent_triple_coefficients(r.t, memo), &e);
    }
}

TEST(Mtp4Inner, GroupValuesAndContractions) {
    const Mtp4Triple x{1, 0, 0}, y{0, 1, 0}, one{0, 0, 0}, zz{0, 0, 2};
    expect_integer(zv::multi_integrate_sq({x, x, x, x}), 3);
    expect_integer(zv::multi_integrate_sq({x, x, x, x, x, x}), 15);
    expect_integer(zv::multi_integrate_sq({x, y}), 0);
    expect_integer(zv::multi_integrate_sq({one, one}), 1);
    expect_integer(zv::multi_integrate_sq({zz, zz}), 3);
    expect_integer(zv::multi_integrate_sq({zz, one}), 1);
    expect_integer(zv::multi_integrate_sq({}), 1);
    // One shared pair between two tensors of one radial function: three
    // axis assignments, each a monomial chosen twice.
    zv::Mtp4BasisFunction w{2, {0, 0, 1, 1, 1, 1}};
    expect_integer(zv::integrate_contraction(w, {one, one}), 3);
    // Different radial functions are separate groups: each monomial once.
    zv::Mtp4BasisFunction split{2, {0, 1, 1, 1, 1, 1}};
    expect_integer(zv::integrate_contraction(split, {one, one}), 0);
    // The arguments are copies: the caller's records are unchanged.
    EXPECT_EQ(w.indices, (std::vector<int32_t>{0, 0, 1, 1, 1, 1}));
}

TEST(Mtp4Inner, MalformedDescriptorsAreRefused) {
    const Mtp4CompositeDescriptor good = desc(1, {0, 1}, {0});
    const Mtp4CompositeDescriptor bad[] = {
        desc(0, {}, {}),                          // no tensor
        desc(1, {0}, {}),                         // indices too short
        desc(1, {0, 1}, {}),                      // one free slot, no digit
        desc(1, {0, 1}, {0, 1}),                  // too many digits
        desc(1, {0, 1}, {3}),                     // digit outside 0..2
        desc(1, {-1, 1}, {0}),                    // negative radial index
        desc(2, {0, 0, 1, 1, 0, 1}, {0}),         // asymmetric matrix
        desc(2, {0, 0, 1, 2, 2, 1}, {}),          // more shared pairs than rank
    };
    for (const Mtp4CompositeDescriptor& d : bad) {
        for (bool first : {true, false}) {
            try {
                first ? zv::integrate_node_pair(d, good) : zv::integrate_node_pair(good, d);
                FAIL() << "accepted a malformed descriptor";
            } catch (const std::logic_error& e) {
                EXPECT_EQ(std::string(e.what()), "invalid MTP-4 composite descriptor");
            }
        }
    }
    try {
        zv::integrate_contraction(zv::Mtp4BasisFunction{2, {0, 0, 1, 1, 1, 1}}, {Mtp4Triple{0, 0, 0}});
        FAIL() << "accepted a triple count that does not match";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid MTP-4 composite descriptor");
    }
}
