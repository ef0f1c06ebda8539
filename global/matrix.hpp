// Coulomb, sine and Ewald sum matrices of whole structures, reordered and
// zero-padded into one fixed-width row per structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "global/ewald.hpp"
#include "core/control.hpp"

namespace zentravolix {

enum class MatrixPermutation { none, sorted_l2, eigenspectrum, unknown };

// Byte-for-byte comparison with the three names.
MatrixPermutation parse_matrix_permutation(const std::string& name);

// n x n row-major matrices of structure s (n = its atom count).
std::vector<double> coulomb_matrix(const StructureBatch& batch, int64_t s, double exponent);
std::vector<double> sine_matrix(const StructureBatch& batch, int64_t s, double exponent);

// Writes the n x n block ("none", "sorted_l2") or the n eigenvalues
// ("eigenspectrum") of one structure's row of width N*N or N; the other
// entries of `row` are left as they are. The matrix may be overwritten.
// Throws the permutation message for an unknown name.
void permuted_matrix_row(std::vector<double>& matrix, int64_t n, MatrixPermutation permutation, int64_t n_atoms_max,
                         double* row);

// compute_coulomb_matrix ------------------------------------------------------

struct CoulombMatrixRequest {
    int64_t n_atoms_max = 0;
    MatrixPermutation permutation = MatrixPermutation::none;
    double exponent = 2.4;
};

// Row width; "n_atoms_max must be a positive value" for N < 1 or an N*N
// that does not fit 64 bits.
int64_t coulomb_matrix_width(const CoulombMatrixRequest& request);
// "invalid Coulomb matrix parameters".
void check_coulomb_matrix_parameters(const CoulombMatrixRequest& request);
// All rows, structure after structure in the calling thread; each row is
// written in full, its zero padding included.
void compute_coulomb_matrix_rows(const StructureBatch& batch, ComputeControl& control,
                                 const CoulombMatrixRequest& request, double* out);

// compute_matrix --------------------------------------------------------------

enum MatrixKind : int32_t { kSineMatrix = 0, kEwaldMatrix = 1, kCoulombMatrix = 2 };

struct MatrixRequest {
    int64_t n_atoms_max = 0;
    MatrixPermutation permutation = MatrixPermutation::none;
    double exponent = 2.4;
    int32_t kind = kSineMatrix;  // anything but 0 and 2 is the Ewald kind
    EwaldParameters ewald;

    bool ewald_kind() const { return kind != kSineMatrix && kind != kCoulombMatrix; }
};

// Row width; 0 for an n_atoms_max that check_matrix_parameters refuses, so
// nothing is ever sized from it and the batch errors still come first.
int64_t matrix_width(const MatrixRequest& request);
// "invalid matrix descriptor parameters", then for the Ewald kind
// "accuracy must be between zero and one".
void check_matrix_parameters(const MatrixRequest& request);
// All rows; the Ewald kind computes its matrices in one parallel region over
// structures (the runtime's default team) before writing the rows in order
// into a zeroed result. The sine and Coulomb kinds write each row in full,
// its zero padding included (also the row of a structure without atoms).
void compute_matrix_rows(const StructureBatch& batch, ComputeControl& control, const MatrixRequest& request,
                         double* out);

}  // namespace zentravolix
