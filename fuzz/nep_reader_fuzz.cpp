// libFuzzer target for the NEP model reader: any byte string either parses
// into a model whose sizes agree with each other, or raises one of the
// reader's own exceptions. A parsed model with modest cutoffs also runs the
// descriptor kernel on a small periodic structure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "nep/descriptor.hpp"
#include "nep/model_reader.hpp"

namespace zv = zentravolix;

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void check_model(const zv::NepModel& m) {
    const auto n = static_cast<std::size_t>(m.num_types);
    require(m.version >= 3 && m.version <= 5);
    require(m.num_types >= 1 && m.species.size() == n && m.type_of_atomic_number.size() == n);
    require(m.l_max >= 0 && m.l_max <= 8);
    require(m.feature_count >= 1 && m.feature_count <= 256);
    require(m.feature_count == (m.n_max_radial + 1) + m.angular_block_count * (m.n_max_angular + 1));
    require(m.descriptor_scale.size() == static_cast<std::size_t>(m.feature_count));
    require(m.radial_coefficients.size() == n * n * (static_cast<std::size_t>(m.n_max_radial) + 1) *
                                                (static_cast<std::size_t>(m.radial_basis_size) + 1));
    require(m.angular_coefficients.size() == n * n * (static_cast<std::size_t>(m.n_max_angular) + 1) *
                                                 (static_cast<std::size_t>(m.angular_basis_size) + 1));
    require(m.pair_radial_cutoffs.size() == n * n && m.pair_angular_cutoffs.size() == n * n);
    require(m.radial_cutoff > 0.0 && m.angular_cutoff > 0.0);
}

// Three atoms of the model's first and last types in a small triclinic cell.
void run_kernel(const zv::NepModel& m) {
    const double cutoff = std::max(m.radial_cutoff, m.angular_cutoff);
    if (cutoff > 8.0) {
        return;  // keeps the image count small
    }
    const std::vector<int32_t> numbers{m.species.front(), m.species.back(), m.species.front()};
    const std::vector<double> positions{0.1, 0.2, 0.3, 1.4, 0.9, 0.2, 2.0, 2.1, 1.7};
    const std::vector<double> cells{3.1, 0.0, 0.0, 0.4, 2.9, 0.0, -0.3, 0.5, 3.3};
    const std::vector<int32_t> pbc{1, 1, 1};
    const std::vector<int64_t> offsets{0, 3};
    zv::StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cells.data();
    batch.pbc = pbc.data();
    batch.offsets = offsets.data();
    batch.n_structures = 1;
    batch.n_atoms = 3;
    const zv::NeighborList list = zv::build_batch_neighbor_list(batch, nullptr, 1, false, false, cutoff);
    std::vector<int32_t> types;
    for (int32_t z : numbers) {
        types.push_back(m.type_of_atomic_number.at(z));
    }
    zv::NepScratch scratch(m);
    std::vector<double> rows(3 * static_cast<std::size_t>(m.feature_count));
    for (int64_t i = 0; i < 3; ++i) {
        zv::nep_descriptor_row(m, list, types.data(), i, rows.data() + i * m.feature_count, scratch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const zv::NepModelPtr model = zv::parse_nep_model(text, "fuzz");
        check_model(*model);
        run_kernel(*model);
    } catch (const std::invalid_argument&) {
    } catch (const std::overflow_error&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
