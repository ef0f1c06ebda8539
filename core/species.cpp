/*
 * Maps atomic numbers to their positions in a species list and checks a structure batch against
 * that list. Both functions reject a list that repeats a number, with the same message.
 */
#include "core/species.hpp"

#include <stdexcept>
#include <unordered_set>

namespace zentravolix {

SpeciesIndexMap build_species_index(const std::vector<int32_t>& species) {
    SpeciesIndexMap index;
    index.reserve(species.size());
    for (std::size_t i = 0; i < species.size(); ++i) {
        // emplace reports false when the number is already a key, so the first repeat throws
        // instead of keeping the earlier position; {1, 8, 1} fails at i = 2.
        if (!index.emplace(species[i], static_cast<int32_t>(i)).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    return index;
}

void check_batch_species(const StructureBatch& batch, const std::vector<int32_t>& species) {
    std::unordered_set<int32_t> known;
    known.reserve(species.size());
    for (int32_t z : species) {
        if (!known.insert(z).second) {
            throw std::invalid_argument("species must not contain duplicates");
        }
    }
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const int32_t z = batch.numbers[i];
        // Positivity is tested before membership, so a 0 that the list also contains still fails
        // with the positivity message.
        if (z <= 0) {
            throw std::invalid_argument("atomic numbers must be positive");
        }
        if (known.find(z) == known.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
    }
}

}  // namespace zentravolix
