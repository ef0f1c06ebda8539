// NEP descriptor of one centre atom: Chebyshev radial sums and the
// rotation-invariant angular blocks built from them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/neighbors.hpp"
#include "nep/model_reader.hpp"

namespace zentravolix {

// Components per angular channel: degrees 1 .. 8, 2l + 1 each.
inline constexpr int kNepAngularComponents = 80;

// One thread's sums, reused from atom to atom.
struct NepScratch {
    std::vector<double> radial_sums;   // n_max_radial + 1
    std::vector<double> angular_sums;  // (n_max_angular + 1) * 80; none without angular blocks
    std::vector<double> blocks;        // angular_block_count * (n_max_angular + 1)
    std::vector<double> functions;     // max(basis sizes) + 1

    explicit NepScratch(const NepModel& model);
};

// Writes the feature_count values of centre `centre` of `list` (built without
// shifts at least at the larger model cutoff) into `row`. `types` maps the
// list's atom indices to model types. Raises nothing; false when a value
// written is infinite or NaN.
bool nep_descriptor_row(const NepModel& model, const NeighborList& list, const int32_t* types, int64_t centre,
                        double* row, NepScratch& scratch) noexcept;

// The angular components of degrees 1 .. l_max of the unit vector (x, y, z),
// in the row layout: (l, 0), then (l, m, cos), (l, m, sin) for m = 1 .. l,
// degree l starting at l * l - 1.
void nep_angular_components(double x, double y, double z, int l_max, double* out) noexcept;

}  // namespace zentravolix
