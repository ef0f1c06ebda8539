// Eigenvalues of a small real symmetric matrix (the matrix descriptors'
// "eigenspectrum" ordering): Householder tridiagonalisation, then implicit QL.
#pragma once

#include <cstdint>
#include <vector>

namespace zentravolix {

// Eigenvalues of the symmetric n x n row-major `matrix`, largest absolute
// value first; values of equal magnitude put the positive one first, so the
// order never depends on rounding inside the sort. Only the lower triangle is
// read, and the matrix is overwritten as work space. Throws std::runtime_error
// "symmetric eigensolver failed to converge" after 100 QL iterations for one
// eigenvalue (which is also what a NaN or infinity leads to).
std::vector<double> symmetric_eigenvalues(double* matrix, int32_t n);

// Largest |value| first, then the larger value; NaN last. A strict weak
// order, so sorting with it is well defined for any input.
bool magnitude_descending(double x, double y);

}  // namespace zentravolix
