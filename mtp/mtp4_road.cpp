/*
 * Connects the native MTP-4 model to OfficialMtpModel. Both loaders build a NativeMtp4Model in a
 * shared_ptr, from a file or from text, and fill_mtp4_summary copies its species count and radial
 * basis fields into the summary before taking ownership. mtp4_feature_count and mtp4_cutoff read
 * outputs and max_dist from the held model, or return 0 when none is held. mtp4_rows builds a
 * neighbour list with that cutoff and runs mtp4_worker on it.
 */
#include "mtp/mtp4_road.hpp"

#include <memory>

#include "core/neighbors.hpp"
#include "mtp/mtp4_kernel.hpp"
#include "mtp/mtp4_model.hpp"

namespace zentravolix {

namespace {

// data refers into *native, so every field is copied before native is moved into the model.
void fill_mtp4_summary(OfficialMtpModel& model, std::shared_ptr<NativeMtp4Model> native) {
    const NativeMtp4ModelData& data = native->data;
    model.is_mtp4 = true;
    model.species_count = data.species_count;
    model.radial_basis_type = data.radial_basis.class_name;
    model.min_dist = data.radial_basis.min_dist;
    model.max_dist = data.radial_basis.max_dist;
    model.radial_basis_size = data.radial_basis.basis_size;
    model.radial_funcs_count = data.radial_funcs_count;
    model.native_model = std::move(native);
}

}  // namespace

void load_mtp4_potential(OfficialMtpModel& model, const std::string& path) {
    // If loading throws, the new model is released and `model` is left unchanged, because
    // fill_mtp4_summary runs only after a successful load.
    auto native = std::make_shared<NativeMtp4Model>();
    load_native_mtp4_model(*native, path);
    fill_mtp4_summary(model, std::move(native));
}

void load_mtp4_potential_text(OfficialMtpModel& model, std::string_view text) {
    auto native = std::make_shared<NativeMtp4Model>();
    read_native_mtp4_model(*native, text);
    fill_mtp4_summary(model, std::move(native));
}

int64_t mtp4_feature_count(const OfficialMtpModel& model) {
    return model.native_model ? static_cast<int64_t>(model.native_model->data.outputs.size()) : 0;
}

double mtp4_cutoff(const OfficialMtpModel& model) {
    return model.native_model ? model.native_model->data.radial_basis.max_dist : 0.0;
}

void mtp4_rows(const StructureBatch& batch, const std::vector<int32_t>& species, const OfficialMtpModel& model,
               int32_t num_threads, ComputeControl& control, double* rows) {
    // With no model held, every structure is counted as completed and rows is left unwritten.
    if (!model.native_model) {
        control.add_completed(batch.n_structures);
        return;
    }
    const NeighborList list =
        build_batch_neighbor_list(batch, &control, num_threads, false, true, mtp4_cutoff(model));
    mtp4_worker(batch, species, model.native_model->data, list, num_threads, control, rows);
}

}  // namespace zentravolix
