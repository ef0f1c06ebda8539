// Records that describe MTP-4 basis functions and the components of their
// partial contractions; shared by the basis inner product and the compiler
// of the native model.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace zentravolix {

// A full or partial contraction of n moment tensors. indices[0..n-1] are
// the tensors' radial function indices; the rest is the n x n matrix,
// row-major: the diagonal holds each tensor's rank, an off-diagonal entry
// the number of index pairs the two tensors share. Ordered by rank, then
// by indices lexicographically.
struct Mtp4BasisFunction {
    int32_t rank = 0;
    std::vector<int32_t> indices;

    friend auto operator<=>(const Mtp4BasisFunction&, const Mtp4BasisFunction&) = default;
    friend bool operator==(const Mtp4BasisFunction&, const Mtp4BasisFunction&) = default;
};

// One tensor component of a contraction: the contraction's rank and
// indices, and one digit (0 x, 1 y, 2 z) per free index slot, the slots
// ordered tensor by tensor.
struct Mtp4CompositeDescriptor {
    int32_t rank = 0;
    std::vector<int32_t> indices;
    std::vector<int32_t> digits;
};

}  // namespace zentravolix
