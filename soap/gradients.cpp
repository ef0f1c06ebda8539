// The roads of SOAP's compute_gradients: per-atom rows in the sparse layout
// (centre by centre, into the shared entry sink), per-atom rows summed and
// the outer average (gathered atom by atom), and the inner average (the
// coefficient changes gathered per atom, then contracted at the mean). The
// plan, the entry factors and the contractions they use are in the
// gradient_* files beside this one.
#include "soap/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/parallel.hpp"
#include "soap/calculator.hpp"
#include "soap/context.hpp"
#include "soap/expansion.hpp"
#include "soap/gradient_contractions.hpp"
#include "soap/gradient_factors.hpp"
#include "soap/gradient_plan.hpp"
#include "soap/power_spectrum.hpp"

namespace zentravolix {

namespace {

using namespace soap_gradients;

// The family's style of refusing values beyond double range.
constexpr const char* kNonFiniteGradients = "SOAP parameters give non-finite gradients";
// Atoms a block of the strain's ordered sums holds in the gather atom by atom.
constexpr int64_t kGatherBlockAtoms = 4;

std::vector<int32_t> species_of(const SoapContext& context, const StructureBatch& view) {
    const int64_t first = view.offsets[0];
    const int64_t n = view.offsets[1] - first;
    std::vector<int32_t> species(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const auto found = context.species_map.find(view.numbers[first + i]);
        if (found == context.species_map.end()) {
            throw_invalid("batch contains an atomic number outside calculator species");
        }
        species[static_cast<std::size_t>(i)] = found->second;
    }
    return species;
}

// One centre: its row (when `row` is set, exactly as compute makes it) and
// the derivative of the row for every entry of another atom, handed to the
// sink; the centre's own move and the strain are summed at the coefficient
// level over its entries and contracted once (own_row_changes).
void centre_row_gradients(const GradientPlan& p, const NeighborList& list, const int32_t* atom_species,
                          int64_t centre, double* row, EntrySink& sink, ComputeControl* control) {
    const SoapContext& context = p.context;
    SoapWorkspace& ws = thread_soap_workspace();
    ws.prepare(context);
    ws.control = control;
    soap_expand_center(context, list, atom_species, centre, ws);
    if (row != nullptr) {
        soap_power_spectrum(context, ws.coefficients.data(), row, ws.species_sum.data(), control);
        require_finite_row(row, p.F, kSoapNonFiniteRows);
    }
    GradientScratch& s = prepared_scratch(p, ScratchUse::sparse_row);
    build_columns(p, ws.coefficients.data(), s.columns.data(), s.species_sum.data());
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    double* __restrict change_sums = s.change_sums.data();
    std::fill(change_sums, change_sums + kChangeRows * p.K, 0.0);
    const NeighborView view = neighbors_of(list, centre);
    GatherChunk chunk;
    int64_t held = 0;
    for (int64_t k = 0; k < view.count; ++k) {
        if (p.poll_within || (k & 15) == 15) {
            throw_if_cancelled(control);
        }
        if (is_self_image(view.neighbors, view.shifts, k, centre)) {
            continue;  // moves with the centre, at a vector of zero
        }
        const int32_t species = atom_species[view.neighbors[k]];
        const double* d = view.vectors + 3 * k;
        if (!entry_factors(p, ws, s, d, view.squared_distances[k], species)) {
            continue;
        }
        const int32_t b = p.buckets == 1 ? 0 : species;
        const bool other = view.neighbors[k] != centre;
        if (other) {
            // The atom's first image writes its pair in place; any other
            // is added to it.
            if (double* pair = sink.fresh_pair(k)) {
                int32_t zeros_for = -1;
                entry_tangent(p, s, s.columns.data(), b, d, s.xw.data(), s.y.data(), pair, zeros_for);
                sink.wrote_pair(pair);
            } else {
                entry_tangent(p, s, s.columns.data(), b, d, s.xw.data(), s.y.data(), s.g.data() + held * 3 * p.F,
                              s.slot_bucket[held]);
                s.held[held++] = k;
                // A wide row's entries go one by one, each a few milliseconds
                // of the sink's work (the pairs add them in the same order).
                if (held == kHeldEntries || p.poll_within) {
                    sink.add_pair_entries(s.held, held, s.g.data());
                    held = 0;
                }
            }
        }
        // The entry's change of the centre's coefficients (its weight is in
        // the radial factors), for the centre's move and the strain.
        const int64_t h = chunk.count;
        std::copy(s.xw.data(), s.xw.data() + NL, s.cxh.data() + h * NL);
        std::copy(s.y.data(), s.y.data() + NL, s.cyh.data() + h * NL);
        std::copy(d, d + 3, chunk.u[h]);
        hold_change(p, s, chunk, h, 1.0, false, b, other, true);
        if (++chunk.count == kGatherChunk) {
            flush_chunk(p, s, chunk, nullptr, change_sums, change_sums + 3 * p.K);
        }
    }
    sink.add_pair_entries(s.held, held, s.g.data());
    flush_chunk(p, s, chunk, nullptr, change_sums, change_sums + 3 * p.K);
    // The centre moves against every entry of another atom.
    double* move = s.own_move.data();
    double* strain = s.own_strain.data();
    clear_values(p, move, 3 * p.F);
    clear_values(p, strain, 9 * p.F);
    own_row_changes(p, s, s.columns.data(), change_sums, change_sums + 3 * p.K, move, strain);
    for (int64_t f0 = 0; f0 < 3 * p.F; f0 += kPolledPiece) {
        if (p.poll_within) {
            throw_if_cancelled(control);
        }
        const int64_t f1 = std::min(3 * p.F, f0 + kPolledPiece);
        for (int64_t f = f0; f < f1; ++f) {
            move[f] = -move[f];
        }
    }
    sink.set_centre_and_strain(move, strain);
}

// Atom j's summed gradient, from its own entries (atom i at vector v): the
// derivative of i's row for its entry u = -v, which is j, summed over the
// entries as m-contractions with each i's columns (P) and multiplied out
// into j's sum once; and the changes of j's own coefficients over its
// entries, summed for its move (over the other atoms' entries: the centre
// moves against its neighbours) and for the strain (every entry), each
// contracted once with the derivative of j's spectrum, the strain's into
// `strain` (9 x F, added). `columns`: the coefficient columns of every atom
// of the structure, C = L2 x cols values each.
void gather_atom(const GradientPlan& p, const NeighborList& list, const int32_t* atom_species,
                 const double* columns, int64_t j, double* gradients, double* strain, ComputeControl& control) {
    const int64_t F = p.F;
    const int64_t K = p.K;
    const int64_t C = p.L2 * p.cols;
    const double* species_weights = p.options.species_weights.data();
    SoapWorkspace& ws = thread_soap_workspace();
    ws.prepare(p.context);
    GradientScratch& s = prepared_scratch(p, ScratchUse::sums);
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    double* __restrict pair_sums = s.pair_sums.data();
    double* __restrict change_sums = s.change_sums.data();
    std::fill(pair_sums, pair_sums + 3 * NL * p.cols, 0.0);
    std::fill(change_sums, change_sums + kChangeRows * K, 0.0);
    const NeighborView view = neighbors_of(list, j);
    const int32_t species = atom_species[j];
    const int32_t b = p.buckets == 1 ? 0 : species;
    const double sw = species_weights[species];
    GatherChunk chunk;
    for (int64_t k = 0; k < view.count; ++k) {
        if (p.poll_within || (k & 15) == 15) {
            throw_if_cancelled(&control);
        }
        if (k + 1 < view.count) {
            // The next neighbour's columns, from wherever they are in the
            // structure's: their first use would wait for them.
            const char* next = reinterpret_cast<const char*>(columns + view.neighbors[k + 1] * C);
            for (int64_t byte = 0; byte < C * static_cast<int64_t>(sizeof(double)); byte += 64) {
                __builtin_prefetch(next + byte, 0, 2);
            }
        }
        if (is_self_image(view.neighbors, view.shifts, k, j)) {
            continue;
        }
        const int64_t i = view.neighbors[k];
        const bool pair = i != j;
        if (!pair) {
            // An image of j moves with it and changes only the strain of its
            // row: it is worked alone, so that a chunk's pairs fill its
            // slots from the first.
            flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
        }
        const int64_t h = chunk.count;
        double* u = chunk.u[h];
        double* x = s.cxh.data() + h * NL;
        double* y = s.cyh.data() + h * NL;
        if (!reversed_entry(p, ws, s, view, k, u, x, y)) {
            continue;
        }
        // j's own entry of i at -u: (-1)^l w_i times the change at u.
        const int32_t si = atom_species[i];
        hold_change(p, s, chunk, h, species_weights[si], true, p.buckets == 1 ? 0 : si, pair, true);
        ++chunk.count;
        if (pair) {
            // The entry's change of i's row in j's position, without j's
            // species weight (taken into P once).
            double* yd = s.ydh.data() + h * 3 * NL;
            for (int64_t q = 0; q < NL; ++q) {
                yd[q] = y[q] * u[0];
                yd[NL + q] = y[q] * u[1];
                yd[2 * NL + q] = y[q] * u[2];
            }
            entry_column_sums(p, s, columns + i * C, s.uvh.data() + h * 4 * p.L * p.cols);
            ++chunk.pair_count;
        }
        if (!pair || chunk.count == kGatherChunk) {
            flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
        }
    }
    flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
    // The neighbours' rows (P times j's species weight), then j's own row:
    // its coefficients' changes for a move of j and for the strain.
    double* own = gradients + j * 3 * F;
    const int64_t MS = 3 * NL * p.cols;
    for (int64_t q = 0; q < MS; ++q) {
        pair_sums[q] = sw * pair_sums[q];
    }
    assemble<false>(p, b, pair_sums, own, F);
    own_row_changes(p, s, columns + j * C, change_sums, change_sums + 3 * K, own, strain);
    if (!row_is_finite(own, 3 * F)) {
        throw_invalid(kNonFiniteGradients);
    }
}

// The summed gradients of a structure's per-atom rows, atom by atom
// (gather_atom), after a first pass that makes every atom's coefficient
// columns (and, when `rows` is set, its row exactly as compute makes it).
// The radial factors and harmonics of an entry serve both of an atom's
// sums, so each is made once; no atom's sum is touched by another, so no
// partials are kept for them. False when a cancel cut the serial road
// short.
bool gathered_structure(const GradientPlan& p, const NeighborList& list, const int32_t* atom_species, int64_t n,
                        double* rows, double* gradients, double* strain, bool threaded, ComputeControl& control) {
    const SoapContext& context = p.context;
    const int64_t F = p.F;
    const int64_t C = p.L2 * p.cols;
    LargeVector<double> columns;
    holding(kScratch, static_cast<long double>(n) * static_cast<long double>(C),
            [&] { columns.resize(static_cast<std::size_t>(n * C)); });
    const auto centre = [&](int64_t i) {
        SoapWorkspace& ws = thread_soap_workspace();
        ws.prepare(context);
        ws.control = &control;
        soap_expand_center(context, list, atom_species, i, ws);
        if (rows != nullptr) {
            soap_power_spectrum(context, ws.coefficients.data(), rows + i * F, ws.species_sum.data(), &control);
            require_finite_row(rows + i * F, F, kSoapNonFiniteRows);
        }
        GradientScratch& s = prepared_scratch(p, ScratchUse::plain);
        build_columns(p, ws.coefficients.data(), columns.data() + i * C, s.species_sum.data());
    };
    if (threaded) {
        parallel_for_static(n, p.options.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 4,
                             .dynamic = true},
                            [&](int64_t i, int, int) { centre(i); });
    } else {
        for (int64_t i = 0; i < n; ++i) {
            if (is_cancelled(&control)) {
                return false;
            }
            centre(i);
        }
    }
    // Only the strain is summed in blocks (each atom's gradient is its own
    // centre's work), and an atom takes long: blocks of a few atoms end the
    // pass evenly across the threads.
    OrderedBlockSums sums(n, n, 0, nullptr, 9 * F, strain, kGatherBlockAtoms);
    return sums.run(threaded, p.options.num_threads, &control, [&](int64_t j, BlockAccumulator& acc) {
        gather_atom(p, list, atom_species, columns.data(), j, gradients, acc.extra(), control);
    });
}

// values *= h; a wide row's piece by piece between polls (a structure's
// gradients reach some GB).
void scale(const GradientPlan& p, double* values, int64_t count, double h) {
    for (int64_t i0 = 0; i0 < count; i0 += kPolledPiece) {
        if (p.poll_within) {
            throw_if_cancelled(p.control);
        }
        const int64_t i1 = std::min(count, i0 + kPolledPiece);
        for (int64_t i = i0; i < i1; ++i) {
            values[i] = values[i] * h;
        }
    }
}

// Inner average: the spectrum of the mean coefficients. The change of every
// centre's coefficients is gathered per atom as in gather_atom (each atom's
// entries give the change of its neighbours' coefficients and of its own):
// atom_sums (n x 3 x K) per atom, and in the ordered sums' extra the
// strain's six sums (rows of K), then the coefficients' sum. Then one
// contraction per atom with the spectrum's derivative at the mean.

// Atom j's share: its coefficients into the extra's sum, and per entry (j in
// the environment of i at u) the change of i's coefficients, for j's move
// (a pair) and the strain, and for a pair the change of j's own, for j's
// move: (-1)^l w_i times the change at u.
void inner_atom_changes(const GradientPlan& p, const NeighborList& list, const int32_t* species, int64_t j,
                        double* atom_sums, double* extra, ComputeControl& control) {
    const int64_t K = p.K;
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    const double* species_weights = p.options.species_weights.data();
    SoapWorkspace& ws = thread_soap_workspace();
    ws.prepare(p.context);
    ws.control = &control;
    soap_expand_center(p.context, list, species, j, ws);
    double* sum = extra + 6 * K;
    for (int64_t q = 0; q < K; ++q) {
        sum[q] += ws.coefficients[static_cast<std::size_t>(q)];
    }
    GradientScratch& s = prepared_scratch(p, ScratchUse::plain);
    const NeighborView view = neighbors_of(list, j);
    const int32_t sj = species[j];
    const int32_t bj = p.buckets == 1 ? 0 : sj;
    double* dC = atom_sums + j * 3 * K;
    GatherChunk chunk;
    for (int64_t k = 0; k < view.count; ++k) {
        if (p.poll_within || (k & 15) == 15) {
            throw_if_cancelled(&control);
        }
        if (is_self_image(view.neighbors, view.shifts, k, j)) {
            continue;
        }
        if (chunk.count + 2 > kGatherChunk) {
            flush_chunk(p, s, chunk, nullptr, dC, extra);
        }
        const int64_t i = view.neighbors[k];
        const bool pair = i != j;
        const int64_t h = chunk.count;
        double* x = s.cxh.data() + h * NL;
        double* y = s.cyh.data() + h * NL;
        if (!reversed_entry(p, ws, s, view, k, chunk.u[h], x, y)) {
            continue;
        }
        hold_change(p, s, chunk, h, species_weights[sj], false, bj, pair, true);
        ++chunk.count;
        if (pair) {
            const int32_t si = species[i];
            std::copy(x, x + NL, s.cxh.data() + (h + 1) * NL);
            std::copy(y, y + NL, s.cyh.data() + (h + 1) * NL);
            std::copy(chunk.u[h], chunk.u[h] + 3, chunk.u[h + 1]);
            hold_change(p, s, chunk, h + 1, species_weights[si], true, p.buckets == 1 ? 0 : si, true, false);
            ++chunk.count;
        }
    }
    flush_chunk(p, s, chunk, nullptr, dC, extra);
}

// The gradients of the inner average from the gathered changes: per atom,
// atom_sums' 3 x K values contracted with the derivative of the spectrum at
// the mean coefficients (the extra's sum times h = 1 / n); the strain from
// the extra's six sums. False when a cancel cut the serial road short.
bool inner_gradients(const GradientPlan& p, int64_t n, const double* atom_sums, double* extra, double* gradients,
                     double* strain, bool threaded, ComputeControl& control) {
    const int64_t F = p.F;
    const int64_t K = p.K;
    const double h = 1.0 / static_cast<double>(n);
    double* mean = extra + 6 * K;
    scale(p, mean, K, h);
    std::vector<double> columns(static_cast<std::size_t>(p.L2 * p.cols));
    std::vector<double> species_sum(static_cast<std::size_t>(p.N * p.L2));
    build_columns(p, mean, columns.data(), species_sum.data());
    const auto atom = [&](int64_t j) {
        GradientScratch& s = prepared_scratch(p, ScratchUse::plain);
        double* out = gradients + j * 3 * F;
        for (int32_t b = 0; b < p.buckets; ++b) {
            block_tangent(p, columns.data(), b, atom_sums + j * 3 * K + b * p.N, K,
                          static_cast<int64_t>(p.buckets) * p.N, s.M.data(), out, F);
        }
        scale(p, out, 3 * F, h);
    };
    if (threaded) {
        parallel_for_static(n, p.options.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 16,
                             .dynamic = true},
                            [&](int64_t j, int, int) { atom(j); });
    } else {
        for (int64_t j = 0; j < n; ++j) {
            if (is_cancelled(&control)) {
                return false;
            }
            atom(j);
        }
    }
    own_row_changes(p, prepared_scratch(p, ScratchUse::sums), columns.data(), nullptr, extra, nullptr, strain);
    scale(p, strain, 9 * F, h);
    return true;
}

// The inner average's gradients of a structure of n > 0 atoms.
bool inner_average_structure(const GradientPlan& p, const NeighborList& list, const int32_t* species, int64_t n,
                             double* gradients, double* strain, bool threaded, ComputeControl& control) {
    const int64_t K = p.K;
    std::vector<double> atom_sums;
    grow_zeroed(p, atom_sums, n * 3 * K);
    std::vector<double> extra;
    grow_zeroed(p, extra, 7 * K);
    OrderedBlockSums sums(n, n, 0, nullptr, 7 * K, extra.data());
    const bool finished = sums.run(threaded, p.options.num_threads, &control, [&](int64_t j, BlockAccumulator& acc) {
        inner_atom_changes(p, list, species, j, atom_sums.data(), acc.extra(), control);
    });
    if (!finished) {
        return false;
    }
    return inner_gradients(p, n, atom_sums.data(), extra.data(), gradients, strain, threaded, control);
}

// An averaged row of one structure: the row exactly as compute makes it,
// then its gradients. Outer average: the mean of the centres' spectra, so
// the mean of their gradients. False when a cancel cut the serial road
// short.
bool averaged_structure(const GradientPlan& p, const StructureBatch& view, const NeighborList& list, double* row,
                        double* gradients, double* strain, bool threaded, ComputeControl& control) {
    if (!compute_soap_structure(view, p.options, list, row, &control, threaded, p.context)) {
        return false;
    }
    const int64_t n = view.offsets[1] - view.offsets[0];
    if (n == 0) {
        return true;
    }
    const std::vector<int32_t> species = species_of(p.context, view);
    if (p.options.inner_average) {
        return inner_average_structure(p, list, species.data(), n, gradients, strain, threaded, control);
    }
    if (!gathered_structure(p, list, species.data(), n, nullptr, gradients, strain, threaded, control)) {
        return false;
    }
    const double h = 1.0 / static_cast<double>(n);
    scale(p, gradients, n * 3 * p.F, h);
    scale(p, strain, 9 * p.F, h);
    return true;
}

// The most atoms of one structure of the batch.
int64_t largest_structure(const StructureBatch& batch) {
    int64_t most = 0;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        most = std::max(most, batch.offsets[s + 1] - batch.offsets[s]);
    }
    return most;
}

// What a call holds beyond its result and neighbour lists, at most, in
// doubles: per thread that works, compute's workspace (without its
// per-entry arrays, which grow with the list), the gradient scratch and the
// partial of the centre or block being summed; the arrays of a structure
// (once in a batch of one structure, per thread in a larger batch, each
// thread working on one structure at a time); the finished partials of the
// ordered sums that wait for their turn (64 MiB at most); and for an
// averaged row of a batch of one structure, compute's own threaded pass
// (its workspaces and block sums), which ends before the gradients begin.
long double call_scratch_values(const GradientPlan& p, const StructureBatch& batch, bool summed) {
    const SoapOptions& o = p.options;
    const auto F = static_cast<long double>(p.F);
    const auto K = static_cast<long double>(p.K);
    const auto C = static_cast<long double>(p.L2) * static_cast<long double>(p.cols);
    const long double workspace = soap_workspace_values(p.context);
    const bool single = batch.n_structures == 1;
    const int64_t n = largest_structure(batch);
    const auto N = static_cast<long double>(n);
    const auto team = [&](int64_t items, int64_t per_thread) {
        return static_cast<long double>(
            threads_of_pass(items, o.num_threads, RegionOptions{.min_items_per_thread = per_thread}));
    };
    const auto blocks = [](int64_t items, int64_t per_block) { return (items + per_block - 1) / per_block; };
    constexpr long double kWaitingPartials = 8.0L * 1024.0L * 1024.0L;
    // With the spectrum's transposed coefficients and the structure's
    // species indices.
    long double per_thread = workspace + K + N / 2.0L;
    long double structure = 0.0L;
    long double threads = 0.0L;
    long double compute_pass = 0.0L;
    if (!o.inner_average && !o.outer_average && !summed) {
        // The sink's strain of a centre and its atoms' slots.
        per_thread += scratch_values(p, ScratchUse::sparse_row) + 9.0L * F + N / 2.0L;
        threads = team(n, 4);
    } else if (!o.inner_average) {
        per_thread += scratch_values(p, ScratchUse::sums) + 9.0L * F;
        structure = N * C;
        threads = std::max(team(n, 4), team(blocks(n, kGatherBlockAtoms), 1));
    } else {
        per_thread += scratch_values(p, ScratchUse::sums) + 7.0L * K;
        structure = 3.0L * N * K + 7.0L * K + C + static_cast<long double>(p.N) * static_cast<long double>(p.L2);
        threads = std::max(team(blocks(n, kGradientBlockCentres), 1), team(n, 16));
    }
    if (!single) {
        return team(batch.n_structures, 1) * (per_thread + structure);
    }
    if (o.inner_average || o.outer_average) {
        const int64_t width = o.inner_average ? p.K : p.F;
        const int64_t sums = soap_average_blocks(n, width);
        compute_pass = team(sums, 1) * workspace + static_cast<long double>(sums + 1) * static_cast<long double>(width) +
                       static_cast<long double>(p.N) * static_cast<long double>(p.L2);
    }
    const long double gradients = threads * per_thread + structure + (summed || o.inner_average || o.outer_average
                                                                          ? kWaitingPartials
                                                                          : 0.0L);
    return std::max(gradients, compute_pass);
}

}  // namespace

GradientResult soap_compute_gradients(const SoapOptions& options, const StructureBatch& batch,
                                      ComputeControl& control, bool summed) {
    const SoapContext context = build_soap_context(options);
    if (batch.n_structures == 1) {
        // compute's own refusal of this batch comes first.
        require_soap_average_sums(options, context, batch.n_atoms);
    }
    GradientPlan plan = holding(kScratch, GradientPlan::table_values(context),
                                [&] { return GradientPlan(context, options); });
    plan.control = &control;
    // Refused with the result when it cannot be held; an allocation of the
    // roads that fails all the same is refused as scratch of this size.
    const long double scratch = call_scratch_values(plan, batch, summed);
    GradientRequest request;
    request.width = plan.F;
    // The same cut-off as the lists compute builds.
    request.reach = options.r_cut + context.cutoff_extension;
    request.num_threads = options.num_threads;
    request.summed = summed;
    request.non_finite_message = kNonFiniteGradients;
    // The core refusal counts the call's threads, each with this share: so
    // it counts the whole of what the road holds.
    request.scratch_values_per_thread = scratch / static_cast<long double>(gradient_call_threads(batch, request));

    if (!options.inner_average && !options.outer_average && summed) {
        return compute_summed_atom_row_gradients(
            batch, control, request,
            [&](const StructureBatch& view, const NeighborList& list, int64_t, bool threaded, double* rows,
                double* gradients, double* strain) {
                return holding(kScratch, scratch, [&] {
                    const std::vector<int32_t> species = species_of(context, view);
                    return gathered_structure(plan, list, species.data(), view.offsets[1] - view.offsets[0], rows,
                                              gradients, strain, threaded, control);
                });
            });
    }
    if (!options.inner_average && !options.outer_average) {
        return compute_atom_row_gradients(
            batch, control, request, [&](const StructureBatch& view, const NeighborList& list) {
                std::vector<int32_t> species = holding(kScratch, scratch, [&] { return species_of(context, view); });
                return [&plan, &list, &control, scratch, species = std::move(species)](int64_t i, double* row,
                                                                                       EntrySink& sink) {
                    holding(kScratch, scratch,
                            [&] { centre_row_gradients(plan, list, species.data(), i, row, sink, &control); });
                };
            });
    }
    return compute_structure_row_gradients(
        batch, control, request,
        [&](const StructureBatch& view, const NeighborList& list, int64_t, bool threaded, double* row,
            double* gradients, double* strain) {
            return holding(kScratch, scratch, [&] {
                return averaged_structure(plan, view, list, row, gradients, strain, threaded, control);
            });
        });
}

}  // namespace zentravolix
