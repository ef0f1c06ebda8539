// SOAP power-spectrum calculator: one row per atom, or one row per structure
// when the options average.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/gradients.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"
#include "soap/context.hpp"
#include "soap/options.hpp"

namespace zentravolix {

// Weights, basis values and widths that every check accepts can still give
// spectra beyond double range (a weight of 1e160 is squared by the
// spectrum): each finished row is tested before it can be returned.
inline constexpr const char* kSoapNonFiniteRows = "SOAP parameters give non-finite descriptors";

class SoapCalculator : public CalculatorBase {
public:
    explicit SoapCalculator(const SoapOptions& options)
        : CalculatorBase("SOAP calculator is closed", ClosedOrder::lock_then_closed), options_(options) {}

    // Computed from whatever the options hold, valid or not.
    int64_t feature_count() const { return soap_feature_count(options_); }
    const std::vector<int32_t>& species() const { return options_.species; }
    const SoapOptions& options() const { return options_; }

    // Everything after the option checks: context, neighbour lists and the
    // regions. `out` holds the zeroed result rows.
    void compute_rows(const StructureBatch& batch, ComputeControl& control, double* out) const;
    // The rows compute makes under the options' averaging, with their
    // position and strain gradients (sparse or summed layout).
    GradientResult compute_gradients(const StructureBatch& batch, ComputeControl& control, bool summed) const;

private:
    SoapOptions options_;
};

// The option checks of a compute call, in their fixed order; `call_averages`
// tells whether the call's own flags asked for one row per structure.
void validate_soap_options(const SoapOptions& options, bool call_averages);

// The blocks of centres an averaged row of n centres is summed in on the
// threaded road, for sums of `width` values: one a centre up to 256 centres,
// fewer when the block sums would pass 16 MiB (but at least 16). A function
// of n and the width alone, so that the sums group alike for every team.
inline int64_t soap_average_blocks(int64_t n, int64_t width) {
    constexpr int64_t kMostBlocks = 256;
    constexpr int64_t kSumValues = int64_t{1} << 21;
    const int64_t by_memory = std::max<int64_t>(16, kSumValues / std::max<int64_t>(width, 1));
    return std::min({n, kMostBlocks, by_memory});
}

// The block sums of an averaged row of n centres on the threaded road,
// refused beyond memory ("SOAP averaging sums too large to hold", MemoryError)
// before they are made: by compute, and by compute_gradients before its own
// result, so that both refuse such a batch alike. Nothing for rows of one
// atom each.
void require_soap_average_sums(const SoapOptions& options, const SoapContext& context, int64_t n);

// One structure: `view`'s first structure, its neighbour list, `out` at the
// structure's first row. With `threaded` the centres run in a region of the
// options' thread count; otherwise on the calling thread, and false is
// returned when a cancel cut the structure short.
bool compute_soap_structure(const StructureBatch& view, const SoapOptions& options, const NeighborList& list,
                            double* out, ComputeControl* control, bool threaded, const SoapContext& context);

}  // namespace zentravolix
