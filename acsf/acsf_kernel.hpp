// What the ACSF row kernel and its derivative kernel share: the setup of one
// structure's centres, the power of an angular base and the row of one
// centre. Internal to acsf/.
#pragma once

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "acsf/acsf.hpp"
#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "core/numbers.hpp"

namespace zentravolix::acsf_kernel {

// Integer zetas up to this are powers by repeated squaring.
inline constexpr double kLargestMultipliedZeta = 64.0;

// base^n for 1 <= n <= 64 by repeated squaring: at most a dozen products,
// against a pow call that dominated the pair loop. zeta 1 is base itself and
// zeta 2 base * base, as before.
inline double integer_power(double base, unsigned n) {
    double result = 1.0;
    double factor = base;
    for (;;) {
        if ((n & 1U) != 0U) {
            result *= factor;  // the first product, by 1.0, is exact
        }
        n >>= 1U;
        if (n == 0U) {
            return result;
        }
        factor *= factor;
    }
}

inline double angular_power(double base, double zeta) {
    if (zeta == 1.0) {
        return base;
    }
    if (zeta <= kLargestMultipliedZeta && zeta == std::floor(zeta)) {
        return integer_power(base, static_cast<unsigned>(zeta));
    }
    return std::pow(base, zeta);
}

// Everything the body of one centre reads, prepared once per structure (or
// per block of a structure's centres).
struct BlockSetup {
    BlockSetup(const AcsfOptions& options, const AcsfG4Cache& cache, const NeighborList& list,
               const StructureBatch& view, const ComputeControl* control);

    const AcsfOptions& options;
    const AcsfG4Cache& cache;
    const NeighborList& list;
    std::vector<int32_t> atom_species;  // species index of every atom of the view
    int64_t n_species = 0;
    int64_t radial_width = 0;
    int64_t feature_count = 0;
    bool angular = false;
    std::vector<double> g5_etas;         // distinct G5 etas, in first-seen order
    std::vector<std::size_t> g5_eta_of;  // per G5 function, its entry of g5_etas
    // Distinct (zeta, lambda) of G4 and G5 together: each power is taken once
    // per pair and read by every function that has it.
    std::vector<std::pair<double, double>> powers;
    std::vector<unsigned> power_exponent;  // integer zeta multiplied out, 0 for pow
    std::vector<std::size_t> g4_power_of;
    std::vector<std::size_t> g5_power_of;
    // Polled inside a centre's loops: one centre may have a great many
    // neighbours (a thin cell), and its pairs grow with their square.
    const ComputeControl* control = nullptr;
};

// Refuses a row that holds an infinity, or a NaN that is not the
// function's own ("ACSF parameters give non-finite descriptors").
// The first column of the angular block of (species_k, t), for every species
// t: blocks of the unordered species pairs follow the radial blocks.
inline void angular_blocks_of(int64_t species_k, int64_t n_species, int64_t angular_start, int64_t angular_width,
                              int64_t* block_of) {
    for (int64_t t = 0; t < n_species; ++t) {
        const int64_t a = std::min(species_k, t);
        const int64_t b = std::max(species_k, t);
        block_of[t] = angular_start + (a + b * (b + 1) / 2) * angular_width;
    }
}

void require_finite_centre(const BlockSetup& setup, const double* row);

// The cancel flag, polled in a centre's loop over its entries about every
// 4096 radial terms (a few hundred entries of narrow rows, every entry of
// rows thousands of functions wide), so that a cancel lands within well
// under a millisecond of that loop at any width.
class EntryPoll {
public:
    EntryPoll(const ComputeControl* control, int64_t radial_width)
        : control_(control),
          mask_(static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(
                    std::max<int64_t>(1, 4096 / std::max<int64_t>(radial_width, 1))))) -
                1) {}
    void operator()(int64_t entry) const {
        if ((entry & mask_) == mask_) {
            throw_if_cancelled(control_);
        }
    }

private:
    const ComputeControl* control_;
    int64_t mask_;  // one less than a power of two
};

// Writes the row of centre i (numbered in the setup's list) as compute does.
void compute_centre(const BlockSetup& setup, int64_t i, double* row);

}  // namespace zentravolix::acsf_kernel
