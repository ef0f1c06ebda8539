// Embedded-atom density: Gaussian radial functions times Cartesian monomials
// of the neighbour vectors, weighted by the neighbours' atomic numbers and a
// cosine cut-off, summed per atom, squared and collected by angular degree.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace zentravolix {

// The largest angular degree whose factorial a double holds (170! ~ 7.3e306).
constexpr int32_t kEadMaxDegree = 170;

struct EadParameters {
    int32_t max_degree = 3;
    double cutoff = 6.0;
    std::vector<double> eta;
    std::vector<double> rs;
};

struct EadTerm {
    int32_t lx, ly, lz, degree;
};

// Monomials of degree 0..max_degree: degree ascending, then lx ascending,
// then ly ascending (lz = degree - lx - ly).
std::vector<EadTerm> ead_terms(int32_t max_degree);

// Columns of one row; 0 for parameters check_ead_parameters refuses (so the
// batch errors still come first); a width that does not fit 64 bits is an
// allocation failure.
int64_t ead_width(const EadParameters& p);

// "invalid EAD parameters": max_degree outside 0..170, cutoff <= 0, empty
// or non-finite eta or rs.
void check_ead_parameters(const EadParameters& p);

// All rows (one per atom) on the call's threads: a batch split over its
// structures, a single structure over its atoms; `out` is zeroed. "EAD
// parameters give non-finite descriptors" for a row that holds an infinite
// or NaN value.
void compute_ead_rows(const StructureBatch& batch, ComputeControl& control, const EadParameters& p, double* out);

}  // namespace zentravolix
