/*
 * Exposes the SOAP calculator and its options to Python. compute and compute_gradients share one
 * shape rule: with averaging, one row per structure, otherwise one per atom, each of feature_count
 * columns. Both check that the product fits in int64 and that memory can hold it before any buffer
 * exists. Both then pass the same entry spec and option check to the shared road. compute takes
 * its averaging from the call's flags, and validate_soap_options refuses flags that differ from
 * the options'. compute_gradients reads the averaging from the options directly.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/checked.hpp"
#include "module/bindings.hpp"
#include "module/classes.hpp"
#include "module/frame.hpp"
#include "module/gradient_result.hpp"
#include "module/pickling.hpp"
#include "soap/calculator.hpp"
#include "soap/options.hpp"

ZV_CHECKED_CLASS(zentravolix::SoapCalculator, "(options)");
ZV_CHECKED_CLASS(zentravolix::SoapOptions, "()");

namespace zentravolix {

namespace {

// compute's and compute_gradients' shared variant of the road.
EntrySpec soap_entry_spec(const SoapCalculator& self, bool rows_per_atom) {
    // The species list and calculator are borrowed by pointer, so self must outlive the compute
    // call that uses the spec.
    EntrySpec entry;
    entry.content = ContentCheck::structure;
    entry.species = &self.species();
    entry.calculator = &self;
    // The thread count is read from the options, so the num_threads argument of compute never
    // reaches the road.
    entry.num_threads = self.options().num_threads;
    // Per-atom rows: every centre writes its whole row.
    entry.kernel_fills_atom_rows = rows_per_atom;
    return entry;
}

// The rows compute returns, refused beyond memory ("result array too large
// to hold", MemoryError) before NumPy is asked for them; compute_gradients,
// whose result holds the same rows, refuses them alike at the same point.
void require_rows_in_memory(int64_t rows, int64_t features) {
    // The product is formed in long double, so two int64 counts cannot wrap before the comparison.
    // For example, 1e6 atoms by 1e4 features gives 1e10 doubles.
    require_memory(HeldKind{"result array", "values", sizeof(double)},
                   static_cast<long double>(rows) * static_cast<long double>(features));
}

py::array_t<double> soap_compute(const SoapCalculator& self, const Int32Array& numbers, const DoubleArray& positions,
                                 const DoubleArray& cells, const Int32Array& pbc, const Int64Array& offsets,
                                 const ControlPtr& control, int32_t /*num_threads*/, bool inner_average,
                                 bool outer_average) {
    // Thread counts come from the options; the call's own count is accepted
    // and has no effect.
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // Either flag yields one row per structure. For a batch of 3 structures holding 40 atoms, that
    // is 3 rows averaged and 40 otherwise.
    const bool call_averages = inner_average || outer_average;
    const int64_t features = self.feature_count();
    const int64_t rows = call_averages ? batch.n_structures : batch.n_atoms;
    // Overflow is checked before memory, so an unrepresentable size raises the parameter error
    // rather than MemoryError.
    checked_product("invalid SOAP parameters", rows, features);
    require_rows_in_memory(rows, features);
    // kernel_fills_atom_rows is set only for unaveraged calls, where each centre owns a row.
    return compute_into_array(
        soap_entry_spec(self, !call_averages), batch, control, {rows, features},
        [&] { validate_soap_options(self.options(), call_averages); },
        [&](const StructureBatch& b, ComputeControl& c, double* data) { self.compute_rows(b, c, data); });
}

// The rows compute makes under the options' averaging, and their gradients:
// the same arrays, checks and errors as compute, in the same order.
py::tuple soap_compute_gradients_entry(const SoapCalculator& self, const Int32Array& numbers,
                                       const DoubleArray& positions, const DoubleArray& cells, const Int32Array& pbc,
                                       const Int64Array& offsets, const ControlPtr& control, bool summed) {
    const StructureBatch batch = structure_batch_from_arrays(numbers, positions, cells, pbc, offsets);
    // There are no call flags here; the options alone choose between per-structure and per-atom
    // rows.
    const bool averages = self.options().inner_average || self.options().outer_average;
    const int64_t features = self.feature_count();
    const int64_t rows = averages ? batch.n_structures : batch.n_atoms;
    checked_product("invalid SOAP parameters", rows, features);
    require_rows_in_memory(rows, features);
    // The gradients' rows are their own storage: kernel_fills_atom_rows
    // plays no part there.
    return compute_gradient_arrays(
        soap_entry_spec(self, !averages), batch, control, {rows, features},
        [&] { validate_soap_options(self.options(), averages); },
        [&](const StructureBatch& b, ComputeControl& c) { return self.compute_gradients(b, c, summed); });
}

}  // namespace

// Closing is bound before the compute methods, as in the PolySOAP binding.
void bind_soap_calculator(py::module_& m) {
    auto cls = bind_calculator_class<SoapCalculator, SoapOptions>(m, "SoapCalculator");
    bind_calculator_close(cls);
    // The defaults ask for inner averaging. Options with neither average flag set are therefore
    // refused unless the caller passes inner_average=False.
    cls.def("compute", &soap_compute, ZV_BATCH_ARGS, py::arg("control") = py::none(), py::arg("num_threads") = 0,
            py::arg("inner_average") = true, py::arg("outer_average") = false);
    // summed defaults to false, which selects the sparse gradient layout.
    cls.def("compute_gradients", &soap_compute_gradients_entry, ZV_BATCH_ARGS, py::arg("control") = py::none(),
            py::arg("summed") = false);
}

// Each property has the same name as its SoapOptions member, including the weighting fields that
// the validation reads.
void bind_soap_options(py::module_& m) {
    auto cls = bind_options_class<SoapOptions>(m, "SoapOptions");
    bind_options_field(cls, "species", &SoapOptions::species);
    bind_options_field(cls, "r_cut", &SoapOptions::r_cut);
    bind_options_field(cls, "n_max", &SoapOptions::n_max);
    bind_options_field(cls, "l_max", &SoapOptions::l_max);
    bind_options_field(cls, "sigma", &SoapOptions::sigma);
    bind_options_field(cls, "radial_basis", &SoapOptions::radial_basis);
    bind_options_field(cls, "alphas", &SoapOptions::alphas);
    bind_options_field(cls, "betas", &SoapOptions::betas);
    bind_options_field(cls, "radial_grid", &SoapOptions::radial_grid);
    bind_options_field(cls, "radial_weights", &SoapOptions::radial_weights);
    bind_options_field(cls, "radial_values", &SoapOptions::radial_values);
    bind_options_field(cls, "weighting_function", &SoapOptions::weighting_function);
    bind_options_field(cls, "weighting_has_w0", &SoapOptions::weighting_has_w0);
    bind_options_field(cls, "weighting_has_function", &SoapOptions::weighting_has_function);
    bind_options_field(cls, "weighting_r0", &SoapOptions::weighting_r0);
    bind_options_field(cls, "weighting_c", &SoapOptions::weighting_c);
    bind_options_field(cls, "weighting_d", &SoapOptions::weighting_d);
    bind_options_field(cls, "weighting_m", &SoapOptions::weighting_m);
    bind_options_field(cls, "weighting_threshold", &SoapOptions::weighting_threshold);
    bind_options_field(cls, "weighting_w0", &SoapOptions::weighting_w0);
    bind_options_field(cls, "species_weights", &SoapOptions::species_weights);
    bind_options_field(cls, "compression", &SoapOptions::compression);
    bind_options_field(cls, "inner_average", &SoapOptions::inner_average);
    bind_options_field(cls, "outer_average", &SoapOptions::outer_average);
    bind_options_field(cls, "num_threads", &SoapOptions::num_threads);
}

void bind_soap_pickling(py::module_& m) {
    bind_options_pickling<SoapOptions>(m, "SoapOptions");
    // The calculator's pickled state is declared over SoapOptions, the options class registered
    // just before it.
    bind_calculator_pickling<OptionsOnlyState<SoapCalculator, SoapOptions>>(m, "SoapCalculator", "SoapOptions");
}

}  // namespace zentravolix
