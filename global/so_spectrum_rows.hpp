// The loop of compute_so_spectrum over structures and atoms, and what it
// prepares once per call.
#pragma once

#include <optional>

#include "global/so3_power.hpp"
#include "global/so4_bispectrum.hpp"
#include "global/so_spectrum.hpp"

namespace zentravolix {

struct SoSpectrumPrepared {
    std::optional<So3RadialTables> power;      // kind 0
    std::optional<BispectrumPlan> bispectrum;  // every other kind
};

// Depends on the parameters alone; kind 0 refuses a radial overlap that
// cannot be orthonormalised. Call after check_so_spectrum_parameters. The
// batch's neighbour search is bounded first (check_neighbor_search), so a
// search that cannot be held is refused before the tables are built.
SoSpectrumPrepared prepare_so_spectrum(const StructureBatch& batch, const SoSpectrumParameters& p);

// All rows on the call's threads: a batch split over its structures, a single
// structure over its atoms; `out` is zeroed.
void compute_so_spectrum_rows(const StructureBatch& batch, ComputeControl& control, const SoSpectrumParameters& p,
                              const SoSpectrumPrepared& prepared, double* out);

}  // namespace zentravolix
