// Position and strain gradients of SOAP rows, in the shared gradient layout.
#pragma once

#include "core/batch.hpp"
#include "core/gradients.hpp"
#include "core/control.hpp"
#include "soap/options.hpp"

namespace zentravolix {

// Rows as compute makes them (per atom, or one a structure when the options
// average), their gradients and strains. The options have passed
// validate_soap_options.
GradientResult soap_compute_gradients(const SoapOptions& options, const StructureBatch& batch,
                                      ComputeControl& control, bool summed);

}  // namespace zentravolix
