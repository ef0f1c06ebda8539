// NEP descriptors per atom from a model file: options record and calculator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/control.hpp"
#include "nep/model_reader.hpp"

namespace zentravolix {

struct NepOptions {
    std::string model_path;
    int32_t num_threads = 0;
};

// Model type of every atom of the batch, in batch order; "structure contains
// an element not present in the NEP model: " + number for one it lacks.
std::vector<int32_t> map_nep_types(const NepModel& model, const StructureBatch& batch);

// Fills `rows` (n_atoms x feature_count, zeroed) for a batch whose offsets
// and positions were checked, after the control has been reset. One thread:
// structure after structure, each with its own neighbour list. Otherwise one
// list for the batch and its atoms split over the threads; each thread makes
// its scratch on its first atom, and a failure there ends the region like any
// other worker error.
void compute_nep_rows(const NepModel& model, int32_t num_threads, const StructureBatch& batch,
                      const std::vector<int32_t>& types, ComputeControl& control, double* rows);

class NepCalculator : public CalculatorBase {
public:
    // Reads the model file; then "NEP num_threads must be non-negative".
    // The text read is kept (model_bytes).
    explicit NepCalculator(const NepOptions& options);
    // The model parsed from `model_bytes`, the text an earlier calculator
    // read from `model_path`; the file itself is not read.
    NepCalculator(const NepOptions& options, std::string model_bytes);
    // Another calculator sharing the same immutable model and text; open or
    // closed as `other` is.
    NepCalculator(const NepCalculator& other) = default;

    int64_t feature_count() const { return model_->feature_count; }
    const std::vector<int32_t>& species() const { return model_->species; }
    const NepModel& model() const { return *model_; }
    int32_t num_threads() const { return num_threads_; }
    // The options it was built from: the model's path as given and the
    // thread count.
    NepOptions options() const { return NepOptions{model_->model_path, num_threads_}; }
    const std::string& model_bytes() const { return *model_bytes_; }
    const std::shared_ptr<const std::string>& shared_model_bytes() const { return model_bytes_; }

    // The checks before the progress reset: offsets and finite positions,
    // then the atoms' model types.
    std::vector<int32_t> prepare(const StructureBatch& batch) const;

    void compute_rows(const StructureBatch& batch, const std::vector<int32_t>& types, ComputeControl& control,
                      double* rows) const {
        compute_nep_rows(*model_, num_threads_, batch, types, control, rows);
    }

private:
    NepModelPtr model_;
    std::shared_ptr<const std::string> model_bytes_;
    int32_t num_threads_ = 0;
};

}  // namespace zentravolix
