// SO(4) and SNAP-like bispectrum of one centre: the neighbour density mapped
// onto the 3-sphere, expanded in the rotation matrices U_j (doubled index j)
// and coupled three at a time through Clebsch-Gordan coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "global/so_spectrum.hpp"

namespace zentravolix {

struct BispectrumTriple {
    int32_t j1 = 0;
    int32_t j2 = 0;
    int32_t j = 0;
};

// The (j1, j2, j) triples of one row, in row order; empty for twoj < 0.
std::vector<BispectrumTriple> bispectrum_index_list(int32_t twoj, int32_t diagonal, bool snap);

// <j1 m1' j2 m2' | j m1'+m2'> in doubled notation: j1, j2, j twice the
// angular momenta, m1 in 0..j1 and m2 in 0..j2 standing for the projections
// (2 m1 - j1)/2 and (2 m2 - j2)/2. 0 outside the triangle and for
// projections out of range.
double clebsch_gordan(int32_t j1, int32_t j2, int32_t j, int32_t m1, int32_t m2);

// The triples with their coefficients, tabulated once per call.
struct BispectrumPlan {
    int32_t twoj = 0;
    std::vector<BispectrumTriple> triples;
    std::vector<int64_t> cg_offset;   // per triple: start of its (j1+1) x (j2+1) table
    std::vector<double> cg;           // clebsch_gordan(j1, j2, j, m1, m2) at offset + m1 (j2+1) + m2
    std::vector<int64_t> block;       // twoj + 2: start of each U_j block
    std::vector<double> root;         // sqrt(p / q) at p (twoj + 1) + q, p, q = 0..twoj
};

BispectrumPlan make_bispectrum_plan(int32_t twoj, int32_t diagonal, bool snap);

struct BispectrumWorkspace {
    // Polled at every neighbour: one centre may have a great many (a thin cell).
    const ComputeControl* control = nullptr;
    std::vector<double> u_re, u_im;      // one neighbour's U
    std::vector<double> tot_re, tot_im;  // accumulated U
};

// Writes one value per triple of the plan into `row`.
void bispectrum_row(const StructureBatch& batch, const NeighborView& view, int64_t centre,
                    const SoSpectrumParameters& p, const BispectrumPlan& plan, BispectrumWorkspace& work,
                    double* row);

}  // namespace zentravolix
