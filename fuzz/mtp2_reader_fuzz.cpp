// libFuzzer harness: arbitrary bytes as an MTP-2 potential. The reader must
// either refuse them with its ValueError or give a model the descriptor
// kernel evaluates without reading outside its tables.
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "mtp/mtp.hpp"
#include "mtp/mtp2_kernel.hpp"
#include "mtp/mtp2_reader.hpp"

using namespace zentravolix;

// Refusal is only std::invalid_argument from the reader; any other exception escapes the harness
// and ends the run as a finding. Sanity limits on size come next, before any atoms are built.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    OfficialMtpModel model;
    try {
        read_mtp2_potential(in, "fuzz", model);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    // Small potentials only: the kernel's cost grows with the tables.
    if (model.species_count > 4 || model.alpha_moments_count > 4096 || model.radial_coeffs.size() > 4096) {
        return 0;
    }
    // Each species index s gets one atom whose atomic number is s + 1, which also fills the
    // species list. Positions step along a diagonal: S = 2 gives (0, 0.2, 0) and (0.3, 0.6, 0.1).
    const int32_t S = model.species_count;
    std::vector<int32_t> species;
    std::vector<int32_t> numbers;
    std::vector<double> positions;
    for (int32_t s = 0; s < S; ++s) {
        species.push_back(s + 1);
        numbers.push_back(s + 1);
        positions.insert(positions.end(), {0.3 * s, 0.2 + 0.4 * s, 0.1 * s});
    }
    // A trailing atom of number 1 at (0.9, 0.8, 0.7) keeps the structure non-empty even when
    // species_count is 0.
    numbers.push_back(1);
    positions.insert(positions.end(), {0.9, 0.8, 0.7});
    // A cubic periodic cell whose side is twice max_dist plus 1, so max_dist 5 gives side 11.
    const double side = 2.0 * model.max_dist + 1.0;
    const std::array<double, 9> cell{side, 0, 0, 0, side, 0, 0, 0, side};
    const std::array<int32_t, 3> pbc{1, 1, 1};
    // Offsets {0, n} put every atom into the single structure.
    const std::array<int64_t, 2> offsets{0, static_cast<int64_t>(numbers.size())};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cell.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets.data();
    batch.n_structures = 1;
    batch.n_atoms = static_cast<int64_t>(numbers.size());
    ComputeControl control;
    const NeighborList list = build_batch_neighbor_list(batch, &control, 1, false, true, model.max_dist);
    // One row per atom, each alpha_moment_mapping.size() + 1 doubles wide; S = 2 means 3 atoms and
    // 3 such rows.
    std::vector<double> rows(numbers.size() * (model.alpha_moment_mapping.size() + 1));
    // The rows are never read afterwards: only crashes or out-of-range reads inside the kernel
    // count.
    mtp2_worker(batch, species, model, list, 1, mtp2_max_degree(model), control, rows.data());
    return 0;
}
