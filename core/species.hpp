// Atomic number to position in a family's species list.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/batch.hpp"

namespace zentravolix {

using SpeciesIndexMap = std::unordered_map<int32_t, int32_t>;

// species[i] -> i; "species must not contain duplicates".
SpeciesIndexMap build_species_index(const std::vector<int32_t>& species);

// Every atom of the batch has a positive number that the list contains.
void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species);

}  // namespace zentravolix
