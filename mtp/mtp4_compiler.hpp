// The compiler of the native MTP-4 model: it interns every basis function
// (a full contraction of moment tensors) in its canonical form with the two
// blocks of its cheapest split, then builds from the interned nodes the
// acyclic evaluation graph whose leaves are the basic moments
// sum f_mu(r) x^a y^b z^c / r^(a+b+c), drops the scalar outputs an is_orth
// basis makes linearly dependent, and orders the nodes for evaluation. Apart
// from the loader (mtp4_model.cpp), which reads the document into the model's
// records and checks them, because the compilation is a combinatorial problem
// of its own with bounds of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "mtp/mtp4_basis.hpp"
#include "mtp/mtp4_model.hpp"

namespace zentravolix {

// What the loader and the compiler share: the matrix of a basis function as
// both read it.
namespace mtp4_detail {

inline int32_t matrix_entry(const Mtp4BasisFunction& f, int32_t i, int32_t j) {
    const std::size_t n = static_cast<std::size_t>(f.rank);
    return f.indices[n + static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)];
}

// Free index slots of tensor i inside f: its rank minus the pairs it shares.
inline int64_t tensor_free_count(const Mtp4BasisFunction& f, int32_t i) {
    int64_t e = matrix_entry(f, i, i);
    for (int32_t j = 0; j < f.rank; ++j) {
        if (j != i) e -= matrix_entry(f, i, j);
    }
    return e;
}

}  // namespace mtp4_detail

// Rewrites `function` in its canonical form: the ordering of its tensors
// whose radial indices, then matrix (row-major), compare smallest, the first
// such ordering of the lexicographic enumeration winning ties. Entry k of the
// result is the old position of the tensor now at position k.
std::vector<int32_t> canonical_basis_permutation(Mtp4BasisFunction& function);

struct Mtp4Split {
    Mtp4BasisFunction left;   // colour-0 tensors, canonical
    Mtp4BasisFunction right;  // colour-1 tensors, canonical
    std::vector<int32_t> position_map;
};

// The two blocks of `function` for a colour vector (0 or 1 per tensor).
Mtp4Split split_basis_function(const Mtp4BasisFunction& function, const std::vector<int32_t>& colour);

// The node of `function`, interned with its blocks when new.
const Mtp4ContractionNode& intern_basis_function(NativeMtp4ModelData& model, const Mtp4BasisFunction& function);

// Builds the graph, the dependency bits and the outputs from the interned
// nodes.
void compile_native_mtp4_model(NativeMtp4ModelData& model);

}  // namespace zentravolix
