#include "soap/calculator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/parallel.hpp"
#include "core/roads.hpp"
#include "soap/expansion.hpp"
#include "soap/gradients.hpp"
#include "soap/power_spectrum.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid SOAP parameters";
// The sums of an averaged row: one a block of centres, and their total.
constexpr HeldKind kAverageSums{"SOAP averaging sums", "values", sizeof(double)};
constexpr const char* kNonFinite = kSoapNonFiniteRows;

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return is_finite_value(v); });
}

void require(bool condition, const char* message) {
    if (!condition) {
        throw_invalid(message);
    }
}

// The weighting must give a finite weight to every entry the expansion can
// see: the centre's own image at r = 0 (unless w0 replaces it) and the far
// end of the neighbour range. Functions 2 and 3 are monotonic in r, so the
// two ends bound every other distance.
bool weighting_is_finite(const SoapOptions& options) {
    const double far = options.r_cut + kSoapCutoffSigmas * options.sigma;
    if (!options.weighting_has_w0 && !is_finite_value(soap_weight_function(options, 0.0))) {
        return false;
    }
    return is_finite_value(soap_weight_function(options, far));
}

}  // namespace

void validate_soap_options(const SoapOptions& o, bool call_averages) {
    const bool options_average = o.inner_average || o.outer_average;
    // The call's flags size the result, the options' decide what is written:
    // when they disagree, rows would stay unwritten or lie past the end.
    require(is_finite_value(o.r_cut) && is_finite_value(o.sigma) && o.r_cut > 0.0 && o.sigma > 0.0 &&
                o.n_max > 0 && o.l_max >= 0 && o.l_max <= 20 && o.num_threads >= 0 &&
                (o.radial_basis == 0 || o.radial_basis == 1) && o.compression >= 0 && o.compression <= 3 &&
                o.species_weights.size() == o.species.size() && call_averages == options_average,
            kInvalidParameters);
    // Every buffer size must be formable.
    soap_sizes(o);

    const int64_t L = static_cast<int64_t>(o.l_max) + 1;
    if (o.radial_basis == 1) {
        const int64_t G = static_cast<int64_t>(o.radial_grid.size());
        const char* message = "invalid SOAP polynomial radial basis size";
        require(G >= 2 && static_cast<int64_t>(o.radial_weights.size()) == G &&
                    static_cast<int64_t>(o.radial_values.size()) == checked_product(message, o.n_max, G),
                message);
    } else {
        const char* message = "invalid SOAP radial basis size";
        require(static_cast<int64_t>(o.alphas.size()) == checked_product(message, o.n_max, L) &&
                    static_cast<int64_t>(o.betas.size()) == checked_product(message, o.n_max, o.n_max, L),
                message);
    }
    require(all_finite(o.alphas), "SOAP radial basis must be finite");
    require(all_finite(o.betas), "SOAP radial basis must be finite");
    if (o.radial_basis == 0) {
        std::vector<double> a;
        std::vector<double> b;
        soap_gto_tables(o, a, b);
    }
    require(std::all_of(o.radial_grid.begin(), o.radial_grid.end(),
                        [&](double r) { return is_finite_value(r) && r >= 0.0 && r <= o.r_cut; }),
            "SOAP polynomial radial grid must be finite and in range");
    require(std::all_of(o.radial_weights.begin(), o.radial_weights.end(),
                        [](double w) { return is_finite_value(w) && w > 0.0; }),
            "SOAP polynomial radial weights must be positive and finite");
    require(all_finite(o.radial_values), "SOAP polynomial radial basis must be finite");
    require(all_finite(o.species_weights), "SOAP species weights must be finite");
    // The power spectrum multiplies the densities of two species, and so
    // their weights: finite weights whose product is not would give inf and
    // NaN features.
    double largest_weight = 0.0;
    for (double w : o.species_weights) {
        largest_weight = std::max(largest_weight, std::fabs(w));
    }
    require(is_finite_value(largest_weight * largest_weight), "SOAP species weights must be finite");
    if (o.weighting_has_function) {
        const char* message = "invalid SOAP weighting parameters";
        require(o.weighting_function >= 1 && o.weighting_function <= 3 && is_finite_value(o.weighting_r0) &&
                    o.weighting_r0 > 0.0 && is_finite_value(o.weighting_c) && o.weighting_c >= 0.0 &&
                    is_finite_value(o.weighting_d) && o.weighting_d >= 0.0 && is_finite_value(o.weighting_m) &&
                    o.weighting_m >= 0.0,
                message);
        require(weighting_is_finite(o), message);
    }
    if (o.weighting_has_w0) {
        require(is_finite_value(o.weighting_w0) && o.weighting_w0 >= 0.0, "invalid SOAP w0 weighting");
        // The centre's own weight w0 times its species weight, squared.
        const double centre = o.weighting_w0 * largest_weight;
        require(is_finite_value(centre * centre), "invalid SOAP w0 weighting");
    }
}

void require_soap_average_sums(const SoapOptions& options, const SoapContext& context, int64_t n) {
    if (!options.inner_average && !options.outer_average) {
        return;
    }
    const int64_t width = options.inner_average ? context.sizes.coefficients : context.sizes.features;
    const int64_t blocks = soap_average_blocks(n, width);
    require_memory(kAverageSums, static_cast<long double>(blocks) * static_cast<long double>(width));
}

bool compute_soap_structure(const StructureBatch& view, const SoapOptions& options, const NeighborList& list,
                            double* out, ComputeControl* control, bool threaded, const SoapContext& context) {
    const int64_t first = view.offsets[0];
    const int64_t n = view.offsets[1] - first;
    const int64_t F = context.sizes.features;
    const int64_t K = context.sizes.coefficients;

    std::vector<int32_t> atom_species(to_size(n));
    for (int64_t i = 0; i < n; ++i) {
        const auto found = context.species_map.find(view.numbers[first + i]);
        if (found == context.species_map.end()) {
            throw_invalid("batch contains an atomic number outside calculator species");
        }
        atom_species[to_size(i)] = found->second;
    }

    const bool inner = options.inner_average;
    const bool outer = !inner && options.outer_average;

    // The centre work of every mode: coefficients into the workspace, and the
    // spectrum where the mode needs one.
    const auto expand = [&](int64_t i, SoapWorkspace& ws) {
        ws.control = control;
        soap_expand_center(context, list, atom_species.data(), first + i, ws);
    };
    const auto spectrum_into = [&](SoapWorkspace& ws, double* row) {
        soap_power_spectrum(context, ws.coefficients.data(), row, ws.species_sum.data(), control);
    };
    const auto row_done = [F](const double* row) { require_finite_row(row, F, kNonFinite); };

    if (!threaded) {
        SoapWorkspace& ws = thread_soap_workspace();
        ws.prepare(context);
        if (inner) {
            std::fill(ws.average.begin(), ws.average.end(), 0.0);
            for (int64_t i = 0; i < n; ++i) {
                if (is_cancelled(control)) {
                    return false;  // cut short: never counted or returned
                }
                expand(i, ws);
                for (int64_t j = 0; j < K; ++j) {
                    ws.average[j] += ws.coefficients[j];
                }
            }
            if (n > 0) {
                const double h = 1.0 / static_cast<double>(n);
                for (int64_t j = 0; j < K; ++j) {
                    ws.average[j] = ws.average[j] * h;
                }
            }
            soap_power_spectrum(context, ws.average.data(), out, ws.species_sum.data());
            row_done(out);
        } else if (outer) {
            std::fill(out, out + F, 0.0);
            for (int64_t i = 0; i < n; ++i) {
                if (is_cancelled(control)) {
                    return false;  // cut short: never counted or returned
                }
                expand(i, ws);
                spectrum_into(ws, ws.spectrum.data());
                for (int64_t j = 0; j < F; ++j) {
                    out[j] += ws.spectrum[j];
                }
            }
            if (n > 0) {
                const double h = 1.0 / static_cast<double>(n);
                for (int64_t j = 0; j < F; ++j) {
                    out[j] = out[j] * h;
                }
            }
            row_done(out);
        } else {
            for (int64_t i = 0; i < n; ++i) {
                if (is_cancelled(control)) {
                    return false;  // cut short: never counted or returned
                }
                expand(i, ws);
                spectrum_into(ws, out + i * F);
                row_done(out + i * F);
            }
        }
        return true;
    }

    // Threaded road: call-local workspaces, one per thread number, made and
    // sized by their own thread on its first item.
    const bool own_rows = !inner && !outer;
    const int64_t partial_size = inner ? K : (outer ? F : 0);
    // The averages sum their centres in fixed blocks, each block in
    // ascending order, and the block sums are then added in block order. The blocks depend only on the centres and the width of a
    // sum, never on the team: an averaged row has the same bits for every
    // thread count, in a forked child and under a runtime that grants fewer
    // threads than asked for. A structure of few centres has a block for
    // each, and its sum is then the serial one.
    const int64_t blocks = own_rows ? n : soap_average_blocks(n, partial_size);
    // Rows of their own, and blocks, are claimed in chunks (each writes its
    // own output); rows at least 16 centres a thread.
    const RegionOptions region{.count_completed = false,
                               .raise_on_cancel = true,
                               .min_items_per_thread = own_rows ? 16 : 1,
                               .dynamic = true};
    const int T = threads_of_pass(blocks, options.num_threads, region);
    std::vector<std::unique_ptr<SoapWorkspace>> workspaces(to_size(T));
    const auto workspace_of = [&](int thread) -> SoapWorkspace& {
        auto& slot = workspaces[to_size(thread)];
        if (!slot) {
            slot = std::make_unique<SoapWorkspace>();
            slot->prepare(context);
        }
        return *slot;
    };
    // Each block's sum is first written by the thread that fills it.
    std::unique_ptr<double[]> sums;
    if (!own_rows) {
        require_soap_average_sums(options, context, n);
        holding(kAverageSums, static_cast<long double>(blocks) * static_cast<long double>(partial_size),
                [&] { sums.reset(new double[to_size(blocks) * to_size(partial_size)]); });
    }
    parallel_for_static(blocks, options.num_threads, control, region, [&](int64_t item, int thread, int) {
        SoapWorkspace& ws = workspace_of(thread);
        if (own_rows) {
            expand(item, ws);
            spectrum_into(ws, out + item * F);
            row_done(out + item * F);
            return;
        }
        // A block's sum starts as its first centre's values (a block holds
        // at least one), written in place; the others are added in order.
        double* sum = sums.get() + to_size(item) * to_size(partial_size);
        const auto add = [&](const double* row) {
            for (int64_t j = 0; j < partial_size; ++j) {
                sum[j] += row[j];
            }
        };
        const StaticBlock block = static_block(n, item, blocks);
        for (int64_t i = block.begin; i < block.end; ++i) {
            throw_if_cancelled(control);
            expand(i, ws);
            const bool first = i == block.begin;
            if (outer) {
                spectrum_into(ws, first ? sum : ws.spectrum.data());
                if (!first) {
                    add(ws.spectrum.data());
                }
            } else if (first) {
                std::copy(ws.coefficients.begin(), ws.coefficients.begin() + K, sum);
            } else {
                add(ws.coefficients.data());
            }
        }
    });
    if (own_rows) {
        return true;
    }
    // The block sums are added in block order, value by value: the values
    // are shared out in runs of kCombineRun, so that a large structure's
    // combination runs on the call's threads too.
    std::vector<double> total = holding(kAverageSums, static_cast<long double>(partial_size),
                                        [&] { return std::vector<double>(to_size(partial_size), 0.0); });
    constexpr int64_t kCombineRun = 128;
    const int64_t runs = (partial_size + kCombineRun - 1) / kCombineRun;
    const int64_t work_per_run = std::max<int64_t>(blocks, 1) * kCombineRun;
    parallel_for_static(runs, options.num_threads, nullptr,
                        RegionOptions{.raise_on_cancel = false,
                                      .min_items_per_thread = std::max<int64_t>(1, (int64_t{1} << 14) / work_per_run),
                                      .dynamic = true},
                        [&](int64_t run, int, int) {
                            const int64_t begin = run * kCombineRun;
                            const int64_t end = std::min(partial_size, begin + kCombineRun);
                            for (int64_t b = 0; b < blocks; ++b) {
                                const double* sum = sums.get() + to_size(b) * to_size(partial_size);
                                for (int64_t j = begin; j < end; ++j) {
                                    total[j] += sum[j];
                                }
                            }
                        });
    if (inner) {
        if (n > 0) {
            const double h = 1.0 / static_cast<double>(n);
            for (int64_t j = 0; j < K; ++j) {
                total[j] = total[j] * h;
            }
        }
        std::vector<double> scratch(to_size(checked_product(kInvalidParameters, context.sizes.n_max,
                                                            context.sizes.L2)));
        soap_power_spectrum(context, total.data(), out, scratch.data());
    } else {
        const double count = static_cast<double>(n);
        for (int64_t j = 0; j < F; ++j) {
            out[j] = n > 0 ? total[j] / count : 0.0;
        }
    }
    row_done(out);
    return true;
}

void SoapCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const SoapOptions& o = options_;
    const SoapContext context = build_soap_context(o);
    const double cutoff = o.r_cut + context.cutoff_extension;
    const int64_t F = context.sizes.features;
    const bool averages = o.inner_average || o.outer_average;
    run_structure_roads(
        batch, control, o.num_threads, cutoff,
        [&](const NeighborList& list) { compute_soap_structure(batch, o, list, out, &control, true, context); },
        [&](int64_t s, const StructureBatch& view, const NeighborList& list) {
            const int64_t row = averages ? s : batch.offsets[s];
            return compute_soap_structure(view, o, list, out + row * F, &control, false, context);
        });
}

GradientResult SoapCalculator::compute_gradients(const StructureBatch& batch, ComputeControl& control,
                                                 bool summed) const {
    return soap_compute_gradients(options_, batch, control, summed);
}

}  // namespace zentravolix
