// Atom-centred symmetry functions G1 to G5: options record, calculator and
// the kernel that fills the rows of one structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/gradient_layout.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"

namespace zentravolix {

struct AcsfOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    std::vector<double> g2_params;  // (eta, Rs) per G2 function
    std::vector<double> g3_params;  // kappa per G3 function
    std::vector<double> g4_params;  // (eta, zeta, lambda) per G4 function
    std::vector<double> g5_params;  // (eta, zeta, lambda) per G5 function
    int64_t n_g2 = 0;
    int64_t n_g3 = 0;
    int64_t n_g4 = 0;
    int64_t n_g5 = 0;
    int32_t num_threads = 0;
};

// The G4 functions share few distinct etas and (zeta, lambda) pairs; the
// kernel evaluates each distinct exp and power once per neighbour pair.
struct AcsfG4Cache {
    std::vector<double> unique_etas;
    std::vector<std::pair<double, double>> unique_zeta_lambda;
    std::vector<uint64_t> eta_index;   // per G4 function
    std::vector<uint64_t> pair_index;  // per G4 function
};

AcsfG4Cache build_acsf_g4_cache(const AcsfOptions& options);

// Columns of one row: S radial blocks of 1 + n_g2 + n_g3, then S(S+1)/2
// angular blocks of n_g4 + n_g5. "invalid ACSF parameters" when the
// arithmetic overflows or negative counts make the sum negative (negative
// counts that leave it at 0 or more are refused by the parameter checks).
int64_t acsf_feature_count(const AcsfOptions& options);

// The parameter checks of a compute call, in their fixed order.
void check_acsf_parameters(const AcsfOptions& options);

// Fills the rows of the centres offsets[0] .. offsets[1]-1 of `view` from its
// neighbour list (built with shifts at r_cut); `first_row` points at the row
// of the first centre. Parallel mode splits the centres over num_threads and
// raises CancelledError after its region; serial mode runs on the calling
// thread and returns false when it skipped centres because of a cancel.
bool compute_acsf_block(const StructureBatch& view, const AcsfOptions& options, const NeighborList& list,
                        double* first_row, ComputeControl& control, bool parallel, const AcsfG4Cache& cache);

// A NaN is the function's own value, not an overflow, in the column of an
// angular function whose base (1 + lambda cos)/2 can be negative (|lambda|
// above 1) under a fractional zeta: pow() of a negative base. An infinity
// is never one.
bool acsf_nan_is_the_functions_own(const AcsfOptions& options, int64_t column);

// The pair loop runs on four lanes where the processor has AVX2 and on two
// elsewhere, with the same bits. `on` makes every later call use two lanes,
// so that tests can compare the two; returns the previous setting.
bool set_acsf_two_lanes_only(bool on);
// The bytes of derivative scratch a thread holds for one centre before it
// takes the centre's entries in chunks (0 restores the default, 32 MiB), for
// the tests of the chunked road; returns the previous setting.
std::size_t set_acsf_gradient_scratch_budget(std::size_t bytes);

// Whether the pair loops run on four lanes now (AVX2, and not set to two).
bool acsf_four_lanes();

class AcsfCalculator : public CalculatorBase {
public:
    explicit AcsfCalculator(const AcsfOptions& options);

    int64_t feature_count() const { return acsf_feature_count(options_); }
    const std::vector<int32_t>& species() const { return options_.species; }
    const AcsfOptions& options() const { return options_; }

    void check_parameters() const { check_acsf_parameters(options_); }

    // Fills `rows` (n_atoms x feature_count) for a batch that passed the batch,
    // species and parameter checks, after the control has been reset.
    void compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const;

    // The rows with their position and strain gradients (core/gradient_layout.hpp),
    // for a batch that passed the same checks as compute_rows.
    GradientResult compute_gradients(const StructureBatch& batch, ComputeControl& control, bool summed) const;

private:
    AcsfOptions options_;
};

}  // namespace zentravolix
