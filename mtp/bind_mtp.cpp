/*
 * Exposes the MTP calculator and its options to Python through pybind11. A calculator is built
 * from an options object, with a potential file when potential_path is set, and its read-only
 * properties report that potential's header values, or neutral defaults when none is loaded.
 * compute turns the batch arrays into a structure batch, sizes an atoms-by-features array from the
 * calculator's feature count and lets the calculator fill its rows. Pickling stores the options
 * plus the potential's raw bytes, and restoring checks that the two agree before rebuilding.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/interpreter_lock.hpp"
#include "module/pickling.hpp"
#include "mtp/mtp.hpp"

ZV_CHECKED_CLASS(zentravolix::MtpCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::MtpOptions, "()");

namespace zentravolix {

namespace {

// The summary of the loaded potential, or the empty values without one.
template <class T, class Get>
auto model_query(T empty, Get get) {
    // Both captures are copies, so the returned lambda can outlive this call; a calculator without
    // a model answers with empty, e.g. 0.0 for the distance properties.
    return [empty, get](const MtpCalculator& self) -> T { return self.model() ? get(*self.model()) : empty; };
}

// The state carries the bytes of the potential, None on the native road:
// a potential comes back without its file, exactly when potential_path
// names one. A copy shares the model and its bytes.
struct MtpState {
    using Calculator = MtpCalculator;
    using Options = MtpOptions;
    static constexpr bool has_model = true;
    static MtpOptions options(const MtpCalculator& c) { return c.options(); }
    // Only the bytes go into the state; make hands them to the calculator constructor that parses
    // bytes rather than reading potential_path.
    static py::object model(const MtpCalculator& c) {
        if (!c.model()) {
            return py::none();
        }
        return py::bytes(c.model_bytes());
    }
    // Rebuilds a calculator from pickled options and model. The two checks reject a state whose
    // model and potential_path disagree, so a state without a path never carries bytes and one
    // with a path always does; both errors reach Python as ValueError naming the class.
    static std::unique_ptr<MtpCalculator> make(const std::string& name, const MtpOptions& options, py::handle model) {
        if (options.potential_path.empty()) {
            if (!model.is_none()) {
                throw py::value_error(name + " state has a model but no potential_path");
            }
            return build_from_state(name, [&] { return std::make_unique<MtpCalculator>(options); });
        }
        if (model.is_none()) {
            throw py::value_error(name + " state has a potential_path but no model");
        }
        // bytes_from_state turns the Python object into a byte string, which is moved into the
        // calculator so it can be pickled again later.
        std::string bytes = bytes_from_state(model, name);
        return build_from_state(name, [&] { return std::make_unique<MtpCalculator>(options, std::move(bytes)); });
    }
};

}  // namespace

void bind_mtp_calculator(py::module_& m) {
    // The potential file is read and compiled without the interpreter lock,
    // so that other Python threads run meanwhile. The options are copied
    // first, with the lock held: another thread may assign to them.
    auto cls = bind_calculator_class<MtpCalculator, MtpOptions>(
        m, "MtpCalculator", py::init([](const MtpOptions& options) {
            const MtpOptions copy = options;
            return without_interpreter_lock([&] { return std::make_unique<MtpCalculator>(copy); });
        }));
    // True exactly when a potential was loaded, which is also when the road is not native.
    bind_readonly_property(cls, "official_model", [](const MtpCalculator& self) { return bool(self.model()); });
    bind_readonly_property(cls, "official_mtp4",
                           model_query(false, [](const OfficialMtpModel& model) { return model.is_mtp4; }));
    // Derived from is_mtp4 alone; an empty string means no potential.
    bind_readonly_property(cls, "official_format", model_query(std::string(), [](const OfficialMtpModel& model) {
                               return std::string(model.is_mtp4 ? "MTP-4" : "MTP-2");
                           }));
    bind_readonly_property(cls, "official_alpha_moment_mapping",
                           model_query(std::vector<int32_t>(), [](const OfficialMtpModel& model) {
                               return model.alpha_moment_mapping;
                           }));
    bind_readonly_property(cls, "official_min_dist",
                           model_query(0.0, [](const OfficialMtpModel& model) { return model.min_dist; }));
    bind_readonly_property(cls, "official_max_dist",
                           model_query(0.0, [](const OfficialMtpModel& model) { return model.max_dist; }));
    bind_readonly_property(cls, "official_radial_basis_size", model_query(int32_t{0}, [](const OfficialMtpModel& model) {
                               return model.radial_basis_size;
                           }));
    bind_readonly_property(cls, "official_radial_funcs_count",
                           model_query(int32_t{0}, [](const OfficialMtpModel& model) {
                               return model.radial_funcs_count;
                           }));
    bind_readonly_property(cls, "official_radial_basis_type",
                           model_query(std::string(), [](const OfficialMtpModel& model) {
                               return model.radial_basis_type;
                           }));
    bind_calculator_close(cls);
    cls.def(
        "compute",
        [](const MtpCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
           const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
            // Columns per atom: taken from the potential on the MTP-2 and MTP-4 roads, from the
            // options on the native road.
            const int64_t width = self.feature_count();
            // A negative width is left to the allocation, which refuses it.
            if (width > 0) {
                // Only the overflow check matters here: if n_atoms times width does not fit, the
                // parameter error is raised before an array of that shape is requested.
                checked_mul(batch.n_atoms, width, "invalid MTP parameters");
            }
            // The MTP-4 road reports atoms outside the species from its kernel.
            const bool species_check = self.road() != MtpRoad::mtp4;
            // The species list is handed over only where it is to be checked on entry; num_threads
            // comes from the options the calculator was built with.
            const EntrySpec spec{.content = ContentCheck::structure,
                                 .species = species_check ? &self.species() : nullptr,
                                 .calculator = &self,
                                 .num_threads = self.options().num_threads};
            // The validation callback throws when the parameters do not fit, such as a potential
            // whose species count differs from options.species; the fill callback writes one row
            // of width doubles per atom.
            return compute_into_array(
                spec, batch, control, {batch.n_atoms, width}, [&] { self.check_parameters(); },
                [&](const StructureBatch& b, ComputeControl& c, double* rows) { self.compute_rows(b, c, rows); });
        },
        ZV_BATCH_ARGS, py::arg("control") = py::none());
}

void bind_mtp_options(py::module_& m) {
    // Each field is bound by pointer to member and stays assignable from Python, which is why the
    // constructor copies the options before releasing the lock.
    auto cls = bind_options_class<MtpOptions>(m, "MtpOptions");
    bind_options_field(cls, "species", &MtpOptions::species);
    bind_options_field(cls, "potential_path", &MtpOptions::potential_path);
    bind_options_field(cls, "min_dist", &MtpOptions::min_dist);
    bind_options_field(cls, "max_dist", &MtpOptions::max_dist);
    bind_options_field(cls, "radial_basis_size", &MtpOptions::radial_basis_size);
    bind_options_field(cls, "radial_funcs_count", &MtpOptions::radial_funcs_count);
    bind_options_field(cls, "max_rank", &MtpOptions::max_rank);
    bind_options_field(cls, "num_threads", &MtpOptions::num_threads);
}

void bind_mtp_pickling(py::module_& m) {
    bind_options_pickling<MtpOptions>(m, "MtpOptions");
    // MtpState supplies the options and model bytes that go into a calculator's pickle and
    // rebuilds the calculator through make.
    bind_calculator_pickling<MtpState>(m, "MtpCalculator", "MtpOptions");
}

}  // namespace zentravolix
