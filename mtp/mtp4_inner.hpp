// The inner product of two components of MTP-4 contractions, used to find
// linearly dependent basis functions. Every tensor component is a
// polynomial in the direction (x, y, z) of a neighbour; after z^2 is
// rewritten as 1 - x^2 - y^2, each distinct reduced monomial of one radial
// function is treated as an independent standard normal variable, and the
// inner product is the expectation of the product of the two polynomials.
// All intermediate values are integers, exact in Mtp4Quad arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "mtp/mtp4_basis.hpp"
#include "mtp/mtp4_quad.hpp"

namespace zentravolix {

// Powers (a, b, c) of x, y and z; ordered lexicographically.
using Mtp4Triple = std::array<int32_t, 3>;
// A polynomial in which every power of z is 0 or 1.
using Mtp4ReducedExpansion = std::map<Mtp4Triple, Mtp4Quad>;
using Mtp4ExpansionMemo = std::map<Mtp4Triple, Mtp4ReducedExpansion>;

// The inner product of two composite components. Throws std::logic_error
// when a descriptor is not laid out as a contraction component (wrong
// index count, a digit outside 0..2, or digits not matching its free slots).
Mtp4Quad integrate_node_pair(const Mtp4CompositeDescriptor& a, const Mtp4CompositeDescriptor& b);

// Sums over the axes of every shared index pair of `contraction` (each pair
// adds one to the same power of both of its tensors), then multiplies the
// group values of the runs of consecutive tensors with equal radial index.
// `triples` holds one exponent triple per tensor.
Mtp4Quad integrate_contraction(Mtp4BasisFunction contraction, std::vector<Mtp4Triple> triples);

// The value of one group of tensors sharing a radial index: the
// expectation of the product of their reduced polynomials.
Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Triple>& triples);

// x^a y^b z^c with z^2 rewritten as 1 - x^2 - y^2 until every power of z is
// 0 or 1; memoised in `memo`.
const Mtp4ReducedExpansion& exponent_triple_coefficients(const Mtp4Triple& triple, Mtp4ExpansionMemo& memo);

}  // namespace zentravolix
