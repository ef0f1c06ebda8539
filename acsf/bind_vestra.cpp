/*
 * Exposes the Vestra-MLFF calculator and its options to Python. The calculator class is declared
 * by hand rather than through bind_calculator_class. Its constructor copies the options under the
 * interpreter lock and then checks them and builds the radial basis with the lock released. It
 * offers compute only, with no gradients, and passes no_checks as its parameter check. This works
 * because the options were already checked when the calculator was built. feature_count, species
 * and radial_counts are read-only properties, and pickling stores only the options, from which the
 * basis is rebuilt.
 */
#include <pybind11/pybind11.h>

#include <memory>

#include "acsf/vestra_mlff.hpp"
#include "core/checked.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/interpreter_lock.hpp"
#include "module/pickling.hpp"

ZV_CHECKED_CLASS(zentravolix::VestraMlffCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::VestraMlffOptions, "()");

namespace zentravolix {

void bind_vestra_calculator(py::module_& m) {
    // The members of every calculator, with a constructor of its own: the
    // options are copied while the interpreter lock is held (another thread
    // may assign their fields), then checked and the basis built without it.
    py::class_<VestraMlffCalculator> cls(m, "VestraMlffCalculator");
    cls.def(py::init([](const VestraMlffOptions& options) {
        // The copy is taken before the lock is released. The lambda captures it by reference, and
        // it stays alive until without_interpreter_lock returns.
        const VestraMlffOptions copy = options;
        return without_interpreter_lock([&] { return std::make_unique<VestraMlffCalculator>(copy); });
    }));
    // Both this value and the radial counts are fixed when the calculator is constructed.
    bind_readonly_property(cls, "feature_count", [](const VestraMlffCalculator& self) { return self.feature_count(); });
    // These properties return new vectors, so Python gets its own list rather than a view into the
    // calculator.
    bind_readonly_property(cls, "species",
                           [](const VestraMlffCalculator& self) { return std::vector<int32_t>(self.species()); });
    bind_readonly_property(cls, "radial_counts", [](const VestraMlffCalculator& self) {
        return std::vector<int32_t>(self.radial_counts());
    });
    bind_calculator_close(cls);
    cls.def(
        "compute",
        [](const VestraMlffCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
           const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
            const int64_t width = self.feature_count();
            // This uses the same message as the construction-time size checks, and the result is
            // discarded because only the refusal matters.
            checked_mul(batch.n_atoms, width, "invalid Vestra-MLFF radial or angular parameters");
            // kernel_fills_atom_rows is left at its default here, unlike in the ACSF spec.
            const EntrySpec spec{.content = ContentCheck::structure,
                                 .species = &self.species(),
                                 .calculator = &self,
                                 .num_threads = self.options().num_threads};
            // compute_rows builds its own neighbour list and splits the work over structures, or
            // over atoms when the batch holds a single structure.
            return compute_into_array(
                spec, batch, control, {batch.n_atoms, width}, no_checks,
                [&](const StructureBatch& b, ComputeControl& c, double* rows) { self.compute_rows(b, c, rows); });
        },
        ZV_BATCH_ARGS, py::arg("control") = py::none());
}

void bind_vestra_options(py::module_& m) {
    // Assigning these fields checks nothing. Values are only checked when a calculator is
    // constructed from the options.
    auto cls = bind_options_class<VestraMlffOptions>(m, "VestraMlffOptions");
    bind_options_field(cls, "species", &VestraMlffOptions::species);
    bind_options_field(cls, "r_cut", &VestraMlffOptions::r_cut);
    bind_options_field(cls, "n_radial", &VestraMlffOptions::n_radial);
    bind_options_field(cls, "l_max", &VestraMlffOptions::l_max);
    bind_options_field(cls, "cutoff_function", &VestraMlffOptions::cutoff_function);
    bind_options_field(cls, "include_radial", &VestraMlffOptions::include_radial);
    bind_options_field(cls, "include_angular", &VestraMlffOptions::include_angular);
    bind_options_field(cls, "normalize_radial", &VestraMlffOptions::normalize_radial);
    bind_options_field(cls, "normalize_angular", &VestraMlffOptions::normalize_angular);
    bind_options_field(cls, "super_vector", &VestraMlffOptions::super_vector);
    bind_options_field(cls, "radial_weight", &VestraMlffOptions::radial_weight);
    bind_options_field(cls, "angular_weight", &VestraMlffOptions::angular_weight);
    bind_options_field(cls, "exclude_self_interaction", &VestraMlffOptions::exclude_self_interaction);
    bind_options_field(cls, "num_threads", &VestraMlffOptions::num_threads);
}

void bind_vestra_pickling(py::module_& m) {
    bind_options_pickling<VestraMlffOptions>(m, "VestraMlffOptions");
    // The state is the options: the radial basis is built again from them
    // when unpickled, and shared by a copy.
    bind_calculator_pickling<OptionsOnlyState<VestraMlffCalculator, VestraMlffOptions>>(m, "VestraMlffCalculator",
                                                                                         "VestraMlffOptions");
}

}  // namespace zentravolix
