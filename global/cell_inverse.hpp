// The inverse of a structure's cell (rows are the lattice vectors), so that
// the fractional coordinates of a row vector r are f = r H^-1.
#pragma once

#include <array>

#include "core/batch.hpp"

namespace zentravolix {

struct CellInverse {
    std::array<double, 9> inverse{};  // row-major
    double determinant = 0.0;
};

// The adjugate divided by the determinant; the caller has refused singular
// cells (cell_is_singular) before.
inline CellInverse invert_cell(const double* c) {
    CellInverse out;
    const double det = cell_determinant(c);
    out.determinant = det;
    auto& m = out.inverse;
    m[0] = (c[4] * c[8] - c[5] * c[7]) / det;
    m[1] = (c[2] * c[7] - c[1] * c[8]) / det;
    m[2] = (c[1] * c[5] - c[2] * c[4]) / det;
    m[3] = (c[5] * c[6] - c[3] * c[8]) / det;
    m[4] = (c[0] * c[8] - c[2] * c[6]) / det;
    m[5] = (c[2] * c[3] - c[0] * c[5]) / det;
    m[6] = (c[3] * c[7] - c[4] * c[6]) / det;
    m[7] = (c[1] * c[6] - c[0] * c[7]) / det;
    m[8] = (c[0] * c[4] - c[1] * c[3]) / det;
    return out;
}

// Fractional coordinate k of the row vector r: sum over c of r_c (H^-1)[c][k].
inline double fractional(const std::array<double, 9>& inv, const double* r, int k) {
    return r[0] * inv[k] + r[1] * inv[3 + k] + r[2] * inv[6 + k];
}

}  // namespace zentravolix
