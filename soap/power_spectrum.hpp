// Rotation-invariant SOAP features from the density coefficients of one
// centre (or of a structure average), in the layout the compression selects.
#pragma once

#include "core/control.hpp"
#include "soap/context.hpp"

namespace zentravolix {

// Writes context.sizes.features values at `out`; `scratch` holds
// n_max (l_max + 1)^2 doubles (compression 2 only). Raises a logic error
// "internal SOAP feature layout mismatch" when the loops and the feature
// count disagree. A row of a million features or more polls `control`
// (CancelledError) degree by degree, so that a cancel does not wait for it.
void soap_power_spectrum(const SoapContext& context, const double* coefficients, double* out, double* scratch,
                         const ComputeControl* control = nullptr);

}  // namespace zentravolix
