#include "mtp/mtp4_road.hpp"

#include <stdexcept>

namespace zentravolix {

namespace {

[[noreturn]] void unsupported() { throw std::invalid_argument("MTP-4 potentials are not supported yet"); }

}  // namespace

void load_mtp4_potential(OfficialMtpModel&, const std::string&) { unsupported(); }

int64_t mtp4_feature_count(const OfficialMtpModel& model) {
    if (!model.native_model) {
        return 0;
    }
    unsupported();
}

double mtp4_cutoff(const OfficialMtpModel&) { unsupported(); }

void mtp4_rows(const StructureBatch&, const std::vector<int32_t>&, const OfficialMtpModel&, int32_t,
               ComputeControl&, double*) {
    unsupported();
}

}  // namespace zentravolix
