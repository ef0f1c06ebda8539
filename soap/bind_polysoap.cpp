/*
 * Exposes the PolySOAP calculator and its options to Python through pybind11. The options class
 * gets one read/write property per field, and the calculator gets a close method and compute. Both
 * classes get pickling, with the calculator's state declared over its options class. compute turns
 * the NumPy batch arrays into a StructureBatch and sizes a result of one row per atom. It then
 * hands an option check and a row kernel to compute_into_array.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/checked.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/pickling.hpp"
#include "soap/polysoap_calculator.hpp"
#include "soap/polysoap_options.hpp"

ZV_CHECKED_CLASS(zentravolix::PolySoapCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::PolySoapOptions, "()");

namespace zentravolix {

namespace {

// The arguments are the batch arrays bound through ZV_BATCH_ARGS plus an optional control. The
// result has batch.n_atoms rows of feature_count columns.
py::array_t<double> polysoap_compute(const PolySoapCalculator& self, const Int32Array& numbers,
                                     const DoubleArray& positions, const DoubleArray& cells, const Int32Array& pbc,
                                     const Int64Array& offsets, const ControlPtr& control) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // Options that compute will refuse get no columns: the call raises their
    // error at its place on the road, and a count derived from out-of-range
    // options never sizes an allocation.
    int64_t width = 0;
    // Only std::invalid_argument is caught here, so any other exception from validation or
    // feature_count leaves the call at this point.
    try {
        validate_poly_soap_options(self.options());
        width = self.feature_count();
    } catch (const std::invalid_argument&) {
        width = 0;
    }
    // Rejects a row-by-column product that overflows before the shape is built; with width 0 the
    // product is 0.
    checked_product("invalid PolySOAP parameters", batch.n_atoms, width);
    EntrySpec entry;
    // The SOAP entry asks for ContentCheck::structure, while this one asks for none.
    entry.content = ContentCheck::none;
    entry.species = &self.species();
    entry.species_after_parameters = true;
    entry.calculator = &self;
    // The thread count comes only from the options; compute takes no thread argument.
    entry.num_threads = self.options().num_threads;
    // The first lambda repeats the validation that was swallowed above, so invalid options raise
    // inside the road. The second lambda writes the rows into the result buffer.
    return compute_into_array(
        entry, batch, control, {batch.n_atoms, width}, [&] { validate_poly_soap_options(self.options()); },
        [&](const StructureBatch& b, ComputeControl& c, double* rows) { self.compute_rows(b, c, rows); });
}

}  // namespace

void bind_polysoap_calculator(py::module_& m) {
    auto cls = bind_calculator_class<PolySoapCalculator, PolySoapOptions>(m, "PolySoapCalculator");
    bind_calculator_close(cls);
    // control defaults to None, so a plain compute(...) call passes no control object.
    cls.def("compute", &polysoap_compute, ZV_BATCH_ARGS, py::arg("control") = py::none());
}

// Each property has the same name as its PolySoapOptions member.
void bind_polysoap_options(py::module_& m) {
    auto cls = bind_options_class<PolySoapOptions>(m, "PolySoapOptions");
    bind_options_field(cls, "species", &PolySoapOptions::species);
    bind_options_field(cls, "alpha_max", &PolySoapOptions::alpha_max);
    bind_options_field(cls, "central_species", &PolySoapOptions::central_species);
    bind_options_field(cls, "atom_sigma_r", &PolySoapOptions::atom_sigma_r);
    bind_options_field(cls, "atom_sigma_r_scaling", &PolySoapOptions::atom_sigma_r_scaling);
    bind_options_field(cls, "atom_sigma_t", &PolySoapOptions::atom_sigma_t);
    bind_options_field(cls, "atom_sigma_t_scaling", &PolySoapOptions::atom_sigma_t_scaling);
    bind_options_field(cls, "amplitude_scaling", &PolySoapOptions::amplitude_scaling);
    bind_options_field(cls, "central_weight", &PolySoapOptions::central_weight);
    bind_options_field(cls, "l_max", &PolySoapOptions::l_max);
    bind_options_field(cls, "rcut_hard", &PolySoapOptions::rcut_hard);
    bind_options_field(cls, "rcut_soft", &PolySoapOptions::rcut_soft);
    bind_options_field(cls, "nf", &PolySoapOptions::nf);
    bind_options_field(cls, "radial_enhancement", &PolySoapOptions::radial_enhancement);
    bind_options_field(cls, "basis", &PolySoapOptions::basis);
    bind_options_field(cls, "compression", &PolySoapOptions::compression);
    bind_options_field(cls, "num_threads", &PolySoapOptions::num_threads);
}

void bind_polysoap_pickling(py::module_& m) {
    bind_options_pickling<PolySoapOptions>(m, "PolySoapOptions");
    // The options are registered first, under the name the calculator's state refers to.
    bind_calculator_pickling<OptionsOnlyState<PolySoapCalculator, PolySoapOptions>>(m, "PolySoapCalculator",
                                                                                     "PolySoapOptions");
}

}  // namespace zentravolix
