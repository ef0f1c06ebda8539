// Native moment-tensor descriptor: radial channels from the calculator's own
// options, moment tensors of the neighbour directions up to max_rank, and a
// row of per-channel traces and pairwise full contractions.
#pragma once

#include <cstdint>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "mtp/mtp.hpp"

namespace zentravolix {

// Fills every row of the batch (row width native_mtp_feature_count) from the
// batch-wide neighbour list built at max_dist with shifts. The options must
// have passed check_native_mtp_parameters and every atom must be a
// calculator species.
void native_mtp_worker(const StructureBatch& batch, const MtpOptions& options, const NeighborList& list,
                       ComputeControl& control, double* rows);

}  // namespace zentravolix
