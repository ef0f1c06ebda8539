// Small dense linear algebra shared by several families.
#pragma once

#include <cstdint>
#include <vector>

namespace zentravolix {

struct SquareMatrix {
    int32_t size = 0;
    std::vector<double> values;  // size x size, row-major

    double& at(int32_t i, int32_t j) { return values[static_cast<std::size_t>(i) * size + j]; }
    double at(int32_t i, int32_t j) const { return values[static_cast<std::size_t>(i) * size + j]; }
};

// S^(-1/2) of a symmetric overlap matrix by cyclic-pivot Jacobi rotations;
// "radial overlap matrix is singular, lower max_radial" when the smallest
// eigenvalue is not safely positive.
SquareMatrix inverse_sqrt_overlap(const SquareMatrix& overlap);

}  // namespace zentravolix
