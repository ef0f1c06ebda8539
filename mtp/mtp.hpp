// Moment tensor potential descriptors: options record, parsed potential and
// the calculator with its three roads (own options, MTP-2 file, MTP-4 file).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/control.hpp"

namespace zentravolix {

struct MtpOptions {
    std::vector<int32_t> species;
    std::string potential_path;  // empty: descriptor from the fields below
    double min_dist = 0.0;
    double max_dist = 5.0;
    int32_t radial_basis_size = 4;   // Chebyshev polynomials per radial function (D)
    int32_t radial_funcs_count = 1;  // powers of the scaled distance (R)
    int32_t max_rank = 2;            // largest moment tensor rank, 0 to 5
    int32_t num_threads = 0;
};

// The compiled model of an MTP-4 potential; defined by the MTP-4 loader.
struct NativeMtp4Model;

// A parsed potential file, filled once by the reader and then shared
// read-only by the calculator and its running calls.
struct OfficialMtpModel {
    bool is_mtp4 = false;
    std::shared_ptr<NativeMtp4Model> native_model;
    int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;
    double min_dist = 0.0;
    double max_dist = 0.0;
    int32_t radial_basis_size = 0;
    int32_t radial_funcs_count = 0;
    int32_t alpha_moments_count = 0;
    std::vector<std::array<int32_t, 4>> alpha_index_basic;  // (mu, a, b, c)
    std::vector<std::array<int32_t, 4>> alpha_index_times;  // (i, j, multiplicity, target)
    std::vector<int32_t> alpha_moment_mapping;
    std::vector<double> radial_coeffs;  // ((ci * S + cj) * R + l) * D + k
};

enum class MtpRoad { native, mtp2, mtp4 };

// Columns of the native row: t(n + 1)(t + 1)/2 + (n/2 + 1)t with
// t = species * R * D and n = max_rank, as the options stand (a negative
// count is possible); "invalid MTP parameters" when the arithmetic overflows.
int64_t native_mtp_feature_count(const MtpOptions& options);

// The native road's parameter check ("invalid MTP parameters").
void check_native_mtp_parameters(const MtpOptions& options);

class MtpCalculator : public CalculatorBase {
public:
    // Reads the potential named by `potential_path`, if any; reader errors
    // leave no calculator behind. The bytes read are kept (model_bytes).
    explicit MtpCalculator(const MtpOptions& options);
    // The potential parsed from `model_bytes`, the bytes an earlier
    // calculator read from `potential_path`; the file itself is not read.
    // The path only names the potential in error messages.
    MtpCalculator(const MtpOptions& options, std::string model_bytes);
    // Another calculator with the same options, sharing the same immutable
    // model and bytes; open or closed as `other` is.
    MtpCalculator(const MtpCalculator& other) = default;

    MtpRoad road() const;
    int64_t feature_count() const;
    const std::vector<int32_t>& species() const { return options_.species; }
    const MtpOptions& options() const { return options_; }
    // Empty on the native road.
    const std::shared_ptr<const OfficialMtpModel>& model() const { return model_; }
    // The bytes the model was read from; empty on the native road (where
    // the shared pointer is empty).
    const std::string& model_bytes() const;
    const std::shared_ptr<const std::string>& shared_model_bytes() const { return model_bytes_; }

    // The road's checks after the batch and species checks of the frame.
    void check_parameters() const;

    // Fills `rows` (n_atoms x feature_count, zeroed) after the frame's checks
    // and the progress reset.
    void compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const;

private:
    MtpOptions options_;
    std::shared_ptr<const OfficialMtpModel> model_;
    std::shared_ptr<const std::string> model_bytes_;
};

}  // namespace zentravolix
