// Python surface of the NEP family: NepCalculator and NepOptions.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/interpreter_lock.hpp"
#include "module/pickling.hpp"
#include "nep/calculator.hpp"

ZV_CHECKED_CLASS(zentravolix::NepCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::NepOptions, "()");

namespace zentravolix {

namespace {

// The state carries the model's text, so that a calculator comes back
// without its file. A copy shares the model and its text.
struct NepState {
    using Calculator = NepCalculator;
    using Options = NepOptions;
    // Set because model() returns the model's text and make() needs it back: a restored calculator
    // is built from that text, not from model_path.
    static constexpr bool has_model = true;
    static NepOptions options(const NepCalculator& c) { return c.options(); }
    // The whole model text as Python bytes, exactly as the calculator read or received it.
    static py::object model(const NepCalculator& c) { return py::bytes(c.model_bytes()); }
    static std::unique_ptr<NepCalculator> make(const std::string& name, const NepOptions& options, py::handle model) {
        // The text is turned back into a string, and make then uses the constructor that parses it
        // without opening model_path, so the file need not exist where the state is loaded.
        std::string bytes = bytes_from_state(model, name);
        return build_from_state(name, [&] { return std::make_unique<NepCalculator>(options, std::move(bytes)); });
    }
};

}  // namespace

void bind_nep_calculator(py::module_& m) {
    // The model file is read without the interpreter lock, so that other
    // Python threads run meanwhile. The options are copied first, with the
    // lock held: another thread may assign to them.
    auto cls = bind_calculator_class<NepCalculator, NepOptions>(
        m, "NepCalculator", py::init([](const NepOptions& options) {
            const NepOptions copy = options;
            // The one-argument constructor reads model_path and parses it; it sees only the copy,
            // never the caller's options object.
            return without_interpreter_lock([&] { return std::make_unique<NepCalculator>(copy); });
        }));
    // These properties read the parsed model, which copies of the calculator share; none of them
    // rereads the file.
    bind_readonly_property(cls, "model_path", [](const NepCalculator& self) { return self.model().model_path; });
    bind_readonly_property(cls, "radial_cutoff", [](const NepCalculator& self) { return self.model().radial_cutoff; });
    bind_readonly_property(cls, "angular_cutoff",
                           [](const NepCalculator& self) { return self.model().angular_cutoff; });
    bind_readonly_property(cls, "n_max_radial", [](const NepCalculator& self) { return self.model().n_max_radial; });
    bind_readonly_property(cls, "n_max_angular",
                           [](const NepCalculator& self) { return self.model().n_max_angular; });
    bind_readonly_property(cls, "l_max", [](const NepCalculator& self) { return self.model().l_max; });
    bind_calculator_close(cls);
    cls.def(
        "compute",
        [](const NepCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
           const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
            // No species list is passed: the element check is map_nep_types inside prepare, which
            // raises for any atomic number the model lacks.
            const EntrySpec spec{.content = ContentCheck::none,
                                 .species = nullptr,
                                 .calculator = &self,
                                 .num_threads = self.num_threads()};
            // Written by the prepare callback and read by the compute callback, so it holds the
            // batch's model types by the time compute_rows runs.
            std::vector<int32_t> types;
            // The result has n_atoms rows of feature_count columns, the width nep_descriptor_row
            // writes for each atom.
            return compute_into_array(
                spec, batch, control, {batch.n_atoms, self.feature_count()}, [&] { types = self.prepare(batch); },
                [&](const StructureBatch& b, ComputeControl& c, double* rows) {
                    self.compute_rows(b, types, c, rows);
                });
        },
        ZV_BATCH_ARGS, py::arg("control") = py::none());
}

void bind_nep_options(py::module_& m) {
    auto cls = bind_options_class<NepOptions>(m, "NepOptions");
    bind_options_field(cls, "model_path", &NepOptions::model_path);
    bind_options_field(cls, "num_threads", &NepOptions::num_threads);
}

void bind_nep_pickling(py::module_& m) {
    bind_options_pickling<NepOptions>(m, "NepOptions");
    // The calculator's pickle goes through NepState, so it carries the options and the model text.
    bind_calculator_pickling<NepState>(m, "NepCalculator", "NepOptions");
}

}  // namespace zentravolix
