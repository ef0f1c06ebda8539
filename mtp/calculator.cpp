/*
 * Implements the MTP calculator, which picks one of three computation roads: native, from the
 * options alone, or MTP-2 or MTP-4, from a loaded potential. Feature counting, parameter checks
 * and row computation are all routed by that road. A potential comes either from potential_path or
 * from bytes kept for pickling, and the parsed model and its bytes are both held through shared
 * pointers, so copies of a calculator share them. The two free functions give the native
 * descriptor's width and its accepted option ranges.
 */
#include <cmath>
#include <stdexcept>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "mtp/mtp.hpp"
#include "mtp/mtp2_kernel.hpp"
#include "mtp/mtp2_reader.hpp"
#include "mtp/mtp4_road.hpp"
#include "mtp/native_kernel.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid MTP parameters";

}  // namespace

// Each step is overflow-checked. With t = species × radial_funcs_count × radial_basis_size and n =
// max_rank, pairs = t(n+1)(t+1)/2 and traces = (n/2+1)t. The halving is exact because t(t+1) is
// even. Example: 1 species, 2 functions and basis 3 give t = 6; max_rank 2 gives pairs 6·3·7/2 =
// 63 and traces 2·6 = 12, so 75 columns.
int64_t native_mtp_feature_count(const MtpOptions& o) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t t = checked_mul(checked_mul(S, o.radial_funcs_count, kInvalidParameters), o.radial_basis_size,
                                  kInvalidParameters);
    const int64_t n = o.max_rank;
    const int64_t pairs = checked_mul(checked_mul(t, checked_add(n, 1, kInvalidParameters), kInvalidParameters),
                                      checked_add(t, 1, kInvalidParameters), kInvalidParameters) /
                          2;
    const int64_t traces = checked_mul(n / 2 + 1, t, kInvalidParameters);
    return checked_add(pairs, traces, kInvalidParameters);
}

void check_native_mtp_parameters(const MtpOptions& o) {
    // Native ranges: 0 ≤ min_dist < max_dist, both finite; at least one basis function and one
    // radial function; max_rank from 0 to 5; num_threads not negative.
    const bool ok = is_finite_value(o.min_dist) && is_finite_value(o.max_dist) && o.min_dist >= 0.0 &&
                    o.min_dist < o.max_dist && o.radial_basis_size >= 1 && o.radial_funcs_count >= 1 &&
                    o.max_rank >= 0 && o.max_rank <= 5 && o.num_threads >= 0;
    if (!ok) {
        throw_invalid(kInvalidParameters);
    }
}

MtpCalculator::MtpCalculator(const MtpOptions& options)
    : CalculatorBase("MTP calculator is closed", ClosedOrder::closed_then_lock), options_(options) {
    // An empty path selects the native road and leaves model_ null. Otherwise the loader fills
    // both the model and bytes, which model_bytes later returns for pickling. A load failure
    // leaves the constructor by exception, so no half-built calculator exists.
    if (!options_.potential_path.empty()) {
        auto model = std::make_shared<OfficialMtpModel>();
        auto bytes = std::make_shared<std::string>();
        load_official_mtp_model(*model, options_.potential_path, bytes.get());
        model_ = std::move(model);
        model_bytes_ = std::move(bytes);
    }
}

MtpCalculator::MtpCalculator(const MtpOptions& options, std::string model_bytes)
    : CalculatorBase("MTP calculator is closed", ClosedOrder::closed_then_lock), options_(options) {
    // This is the unpickling constructor: bytes without a path are refused, and an empty path with
    // empty bytes gives a native calculator.
    if (options_.potential_path.empty()) {
        if (!model_bytes.empty()) {
            throw_invalid("MTP model bytes without a potential_path");
        }
        return;
    }
    auto model = std::make_shared<OfficialMtpModel>();
    parse_official_mtp_model(*model, model_bytes, options_.potential_path);
    model_ = std::move(model);
    model_bytes_ = std::make_shared<const std::string>(std::move(model_bytes));
}

const std::string& MtpCalculator::model_bytes() const {
    // A native calculator answers with this static empty string, so the returned reference stays
    // valid.
    static const std::string none;
    return model_bytes_ ? *model_bytes_ : none;
}

MtpRoad MtpCalculator::road() const {
    if (!model_) {
        return MtpRoad::native;
    }
    return model_->is_mtp4 ? MtpRoad::mtp4 : MtpRoad::mtp2;
}

// The MTP-2 width is one column per alpha moment mapping entry plus one; e.g. 10 entries give 11.
int64_t MtpCalculator::feature_count() const {
    switch (road()) {
        case MtpRoad::mtp4:
            return mtp4_feature_count(*model_);
        case MtpRoad::mtp2:
            return static_cast<int64_t>(model_->alpha_moment_mapping.size()) + 1;
        case MtpRoad::native:
            break;
    }
    return native_mtp_feature_count(options_);
}

// Against a loaded potential, only the species count is compared with options.species; the native
// road checks the option ranges instead.
void MtpCalculator::check_parameters() const {
    const int64_t n_species = static_cast<int64_t>(options_.species.size());
    switch (road()) {
        case MtpRoad::mtp4:
            if (model_->species_count != n_species) {
                throw_invalid("MTP-4 potential species_order does not match calculator species");
            }
            return;
        case MtpRoad::mtp2:
            if (model_->species_count != n_species) {
                throw_invalid("MTP-2 potential species_count does not match calculator species");
            }
            return;
        case MtpRoad::native:
            check_native_mtp_parameters(options_);
            return;
    }
}

void MtpCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const {
    const MtpRoad which = road();
    // The MTP-4 road takes the whole batch, empty ones included, and builds no neighbor list in
    // this function.
    if (which == MtpRoad::mtp4) {
        mtp4_rows(batch, options_.species, *model_, options_.num_threads, control, rows);
        return;
    }
    // An empty batch still counts its structures as completed, so progress reaches its total
    // without a neighbor search.
    if (batch.n_atoms == 0) {
        control.add_completed(batch.n_structures);
        return;
    }
    // The neighbor search radius is max_dist from the options on the native road and from the
    // potential on MTP-2.
    const double cutoff = which == MtpRoad::native ? options_.max_dist : model_->max_dist;
    const NeighborList list = build_batch_neighbor_list(batch, &control, options_.num_threads, false, true, cutoff);
    if (which == MtpRoad::native) {
        native_mtp_worker(batch, options_, list, control, rows);
        return;
    }
    // MTP-2 works with the calculator's species and the potential's maximum degree, which is
    // computed once per call before the worker runs.
    const int64_t max_degree = mtp2_max_degree(*model_);
    mtp2_worker(batch, options_.species, *model_, list, options_.num_threads, max_degree, control, rows);
}

}  // namespace zentravolix
