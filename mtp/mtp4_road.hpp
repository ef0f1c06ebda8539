// What the calculator needs from an MTP-4 potential: loading and compiling
// it, the column count and cutoff of the compiled model, and the rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "mtp/mtp.hpp"

namespace zentravolix {

// Fills `model` (is_mtp4, native_model and the summary fields) from the JSON
// potential at `path`, or raises the loader's error.
void load_mtp4_potential(OfficialMtpModel& model, const std::string& path);
// The same from the JSON text of a potential.
void load_mtp4_potential_text(OfficialMtpModel& model, std::string_view text);

// Output columns of the compiled model; 0 without one.
int64_t mtp4_feature_count(const OfficialMtpModel& model);

// Neighbour cutoff of the compiled model's radial basis.
double mtp4_cutoff(const OfficialMtpModel& model);

// The region of the MTP-4 road over the whole batch (also without atoms).
void mtp4_rows(const StructureBatch& batch, const std::vector<int32_t>& species, const OfficialMtpModel& model,
               int32_t num_threads, ComputeControl& control, double* rows);

}  // namespace zentravolix
