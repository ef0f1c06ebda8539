// PolySOAP calculator: one row of compressed, L2-normalised power-spectrum
// features per atom of a central species, rows of zeros for the others.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/control.hpp"
#include "soap/polysoap_options.hpp"
#include "soap/polysoap_plan.hpp"

namespace zentravolix {

class PolySoapCalculator : public CalculatorBase {
public:
    explicit PolySoapCalculator(const PolySoapOptions& options)
        : CalculatorBase("PolySOAP calculator is closed", ClosedOrder::closed_then_lock), options_(options) {}

    int64_t feature_count() const { return poly_soap_feature_count(options_); }
    const std::vector<int32_t>& species() const { return options_.species; }
    const PolySoapOptions& options() const { return options_; }

    // Fills `out` (n_atoms x feature_count, zeroed) for a batch whose species
    // and options passed the checks, after the control has been reset.
    void compute_rows(const StructureBatch& batch, ComputeControl& control, double* out) const;

private:
    PolySoapOptions options_;
};

// The option checks of a compute call, in their fixed order (the batch's
// species are checked afterwards).
void validate_poly_soap_options(const PolySoapOptions& options);

}  // namespace zentravolix
