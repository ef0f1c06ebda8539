// Descriptor rows of an MTP-2 potential: its radial basis and radial
// functions, the basic moments, their products, and the mapped moments.
#pragma once

#include <cstdint>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "mtp/mtp.hpp"

namespace zentravolix {

// Largest a + b + c over the basic rows (0 without rows), in 64 bits.
int64_t mtp2_max_degree(const OfficialMtpModel& model);

// Fills every row of the batch ([1, mapped moments]) from the batch-wide
// neighbour list built at the model's max_dist with shifts. `species` is the
// calculator's list; species i of the potential is species[i].
void mtp2_worker(const StructureBatch& batch, const std::vector<int32_t>& species, const OfficialMtpModel& model,
                 const NeighborList& list, int32_t num_threads, int64_t max_degree, ComputeControl& control,
                 double* rows);

}  // namespace zentravolix
