/*
 * Exposes the ACSF calculator and its options to Python through pybind11. compute and
 * compute_gradients both turn the raw batch arrays into a StructureBatch, refuse an n_atoms ×
 * width product that overflows, and pass one EntrySpec, the output shape, the parameter check and
 * the kernel to the shared helpers. compute writes rows into an array it is given, while
 * compute_gradients returns its own result. The options are exposed field by field, and a
 * calculator pickles as its options alone.
 */
#include <pybind11/pybind11.h>

#include "acsf/acsf.hpp"
#include "core/checked.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/gradient_result.hpp"
#include "module/pickling.hpp"

ZV_CHECKED_CLASS(zentravolix::AcsfCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::AcsfOptions, "()");

namespace zentravolix {

namespace {

// compute's and compute_gradients' shared variant of the road.
EntrySpec acsf_entry_spec(const AcsfCalculator& self) {
    // The spec keeps pointers to self and its species list, so it is only valid while self lives,
    // which here is the length of one compute call.
    return EntrySpec{.content = ContentCheck::structure,
                     .species = &self.species(),
                     .calculator = &self,
                     .num_threads = self.options().num_threads,
                     // every centre clears and fills its own row
                     .kernel_fills_atom_rows = true};
}

}  // namespace

void bind_acsf_calculator(py::module_& m) {
    auto cls = bind_calculator_class<AcsfCalculator, AcsfOptions>(m, "AcsfCalculator");
    bind_calculator_close(cls);
    cls.def(
        "compute",
        [](const AcsfCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
           const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control) {
            const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
            // Refused here, where its allocation would fail, when negative
            // counts make the width negative.
            const int64_t width = self.feature_count();
            checked_mul(batch.n_atoms, width, "invalid ACSF parameters");
            // check_parameters is handed over as a callback rather than called here, so
            // compute_into_array decides when it runs. The kernel gets the batch that helper
            // passes in, not necessarily the outer batch, and writes through rows into the n_atoms
            // × width array.
            return compute_into_array(
                acsf_entry_spec(self), batch, control, {batch.n_atoms, width}, [&] { self.check_parameters(); },
                [&](const StructureBatch& b, ComputeControl& c, double* rows) { self.compute_rows(b, c, rows); });
        },
        ZV_BATCH_ARGS, py::arg("control") = py::none());
    cls.def(
        "compute_gradients",
        [](const AcsfCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
           const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets, const ControlPtr& control,
           bool summed) {
            const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
            // The refusal compute makes of a width that negative counts make
            // negative, in the same place.
            const int64_t width = self.feature_count();
            checked_mul(batch.n_atoms, width, "invalid ACSF parameters");
            // Here the kernel returns its gradients instead of filling a buffer. summed is
            // forwarded unchanged and defaults to False from Python.
            return compute_gradient_arrays(
                acsf_entry_spec(self), batch, control, {batch.n_atoms, width}, [&] { self.check_parameters(); },
                [&](const StructureBatch& b, ComputeControl& c) { return self.compute_gradients(b, c, summed); });
        },
        ZV_BATCH_ARGS, py::arg("control") = py::none(), py::arg("summed") = false);
}

void bind_acsf_options(py::module_& m) {
    auto cls = bind_options_class<AcsfOptions>(m, "AcsfOptions");
    // Each Python attribute has the same name as the C++ member it reads and writes.
    bind_options_field(cls, "species", &AcsfOptions::species);
    bind_options_field(cls, "r_cut", &AcsfOptions::r_cut);
    bind_options_field(cls, "g2_params", &AcsfOptions::g2_params);
    bind_options_field(cls, "g3_params", &AcsfOptions::g3_params);
    bind_options_field(cls, "g4_params", &AcsfOptions::g4_params);
    bind_options_field(cls, "g5_params", &AcsfOptions::g5_params);
    bind_options_field(cls, "n_g2", &AcsfOptions::n_g2);
    bind_options_field(cls, "n_g3", &AcsfOptions::n_g3);
    bind_options_field(cls, "n_g4", &AcsfOptions::n_g4);
    bind_options_field(cls, "n_g5", &AcsfOptions::n_g5);
    bind_options_field(cls, "num_threads", &AcsfOptions::num_threads);
}

void bind_acsf_pickling(py::module_& m) {
    bind_options_pickling<AcsfOptions>(m, "AcsfOptions");
    // OptionsOnlyState makes the pickled state of a calculator just its AcsfOptions, which are
    // named so that the unpickler can rebuild them.
    bind_calculator_pickling<OptionsOnlyState<AcsfCalculator, AcsfOptions>>(m, "AcsfCalculator", "AcsfOptions");
}

}  // namespace zentravolix
