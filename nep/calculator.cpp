#include "nep/calculator.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "nep/descriptor.hpp"

namespace zentravolix {

namespace {

// A model the reader takes can still give values beyond double range
// (coefficients of 1e160, say): a row that holds an infinite or NaN value
// ends the call with this error, raised once (after the region on the
// parallel road), and no row is returned.
constexpr const char* kNonFinite = "NEP model gives non-finite descriptors";

}  // namespace

std::vector<int32_t> map_nep_types(const NepModel& model, const StructureBatch& batch) {
    std::vector<int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        const auto found = model.type_of_atomic_number.find(batch.numbers[i]);
        if (found == model.type_of_atomic_number.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[i]));
        }
        types[static_cast<std::size_t>(i)] = found->second;
    }
    return types;
}

NepCalculator::NepCalculator(const NepOptions& options)
    : NepCalculator(options, read_nep_model_text(options.model_path)) {}

NepCalculator::NepCalculator(const NepOptions& options, std::string model_bytes)
    : CalculatorBase("NEP calculator is closed", ClosedOrder::closed_then_lock),
      model_(parse_nep_model(model_bytes, options.model_path)),
      model_bytes_(std::make_shared<const std::string>(std::move(model_bytes))),
      num_threads_(options.num_threads) {
    if (num_threads_ < 0) {
        throw std::invalid_argument("NEP num_threads must be non-negative");
    }
}

std::vector<int32_t> NepCalculator::prepare(const StructureBatch& batch) const {
    // Offsets that do not describe the arrays would send the neighbour
    // search and the row writes outside them.
    require_batch_offsets(batch);
    require_finite_positions(batch);
    return map_nep_types(*model_, batch);
}

void compute_nep_rows(const NepModel& model, int32_t num_threads, const StructureBatch& batch,
                      const std::vector<int32_t>& types, ComputeControl& control, double* rows) {
    const int64_t width = model.feature_count;
    if (batch.n_atoms == 0) {
        control.add_completed(batch.n_structures);
        return;
    }
    const double cutoff = std::max(model.radial_cutoff, model.angular_cutoff);

    if (num_threads == 1) {
        // The whole-batch search of the other road refuses a singular cell of
        // any structure, empty ones included: so does this road, before any
        // row, so that both accept and refuse the same batches.
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            if (cell_is_singular(batch.cell(s))) {
                throw std::invalid_argument("cell matrix is singular");
            }
        }
        NepScratch scratch(model);
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            if (control.cancelled()) {
                raise_cancelled_error();
            }
            const int64_t first = batch.offsets[s];
            const int64_t n = batch.structure_atoms(s);
            if (n > 0) {
                std::array<int64_t, 2> offsets{};
                const StructureBatch view = single_structure_view(batch, s, offsets);
                const NeighborList list = build_batch_neighbor_list(view, &control, 1, false, false, cutoff);
                for (int64_t k = 0; k < n; ++k) {
                    throw_if_cancelled(&control);
                    if (!nep_descriptor_row(model, list, types.data() + first, k, rows + (first + k) * width,
                                            scratch)) {
                        throw_invalid(kNonFinite);
                    }
                }
            }
            control.add_completed();
        }
        return;
    }

    const NeighborList list = build_batch_neighbor_list(batch, &control, num_threads, false, false, cutoff);
    // One scratch per thread of the team, made on the thread's first atom;
    // the team never exceeds the thread count or the number of atoms.
    const int64_t slots = std::min<int64_t>(resolve_thread_count(num_threads), batch.n_atoms);
    std::vector<std::unique_ptr<NepScratch>> scratch(static_cast<std::size_t>(slots));
    parallel_for_static(batch.n_atoms, num_threads, &control,
                        {.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t i, int thread, int) {
                            std::unique_ptr<NepScratch>& mine = scratch[static_cast<std::size_t>(thread)];
                            if (!mine) {
                                mine = std::make_unique<NepScratch>(model);
                            }
                            if (!nep_descriptor_row(model, list, types.data(), i, rows + i * width, *mine)) {
                                throw_invalid(kNonFinite);
                            }
                        });
    control.add_completed(batch.n_structures);
}

}  // namespace zentravolix
