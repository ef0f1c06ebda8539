// Analytic position and strain gradients of descriptor rows: the roads of a
// whole compute_gradients call (rows of one atom each, rows of one structure
// each, and the summed rows of one atom each that a family gathers itself),
// and the pair plan of the sparse layout, which the first of them makes
// before anything large is allocated. The layout they fill is in
// core/gradient_layout.hpp, the sink of a centre's entry derivatives in
// core/entry_sink.hpp and the ordered sums into shared atoms in
// core/block_sums.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/block_sums.hpp"
#include "core/entry_sink.hpp"
#include "core/gradient_layout.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/control.hpp"

namespace zentravolix {

// The distinct atoms of one centre's entries (the centre always among them,
// as its list row holds its own zero-shift entry), ascending.
int64_t count_row_atoms(const NeighborView& view);

namespace gradient_detail {

// The most atoms a block of `block_centres` consecutive centres of the list
// (n centres) touches: at most the entries of its centres.
int64_t most_block_atoms(const NeighborList& list, int64_t n, int64_t block_centres);

// What the road of rows of one atom each holds beside the result and the
// family's scratch, in doubles: per thread the sink's scratch, and the
// summed layout's block partials; a batch of one structure also its
// neighbour list (`single_list`), which exists by the time the result is
// made, and the sparse layout its pair plan.
long double atom_row_road_values(const StructureBatch& batch, const GradientRequest& request,
                                 const NeighborList* single_list);

}  // namespace gradient_detail

// Rows of one atom each: the road of a whole call.
//
// prepare(view, list) is called once per structure (once for a batch of one
// structure, with the batch as the view) and returns a callable
// centre(i, row, sink) that writes the row of centre i (numbered in the
// view) and hands its entry derivatives to the sink. Every centre row is
// exactly the row `compute` makes. The list is built with shifts at the
// request's reach.
namespace gradient_detail {
struct PairPlan {
    std::vector<int64_t> offsets;  // per row of the batch, its first pair; one more at the end
};
PairPlan plan_pairs(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                    const NeighborList* single_list);
void write_row_pairs(const NeighborView& view, int64_t row_index, int64_t atom_base, int64_t* pairs);

// run(view, list, s, threaded) for every structure s, its list built with
// shifts at the request's reach. A batch of one structure uses `single_list`
// (built here with the call's threads when null) and runs threaded; a larger
// batch runs one pass over its structures, each building its list on its
// thread and running serially (run returns false when a cancel cut it
// short). Every structure whose work began is counted once.
template <class Run>
void over_structures(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                     const NeighborList* single_list, Run&& run) {
    if (batch.n_structures == 1) {
        NeighborList own;
        if (single_list == nullptr) {
            own = build_batch_neighbor_list(batch, &control, request.num_threads, false, true, request.reach);
            single_list = &own;
        }
        run(batch, *single_list, 0, true);
        throw_if_cancelled(&control);
        control.add_completed();
        return;
    }
    const int64_t structures_per_thread =
        batch.n_atoms > 0 ? std::max<int64_t>(1, 16 * batch.n_structures / batch.n_atoms) : 1;
    parallel_for_static(batch.n_structures, request.num_threads, &control,
                        {.count_completed = false, .min_items_per_thread = structures_per_thread, .dynamic = true},
                        [&](int64_t s, int, int) {
                            std::array<int64_t, 2> offsets{};
                            const StructureBatch view = single_structure_view(batch, s, offsets);
                            const NeighborList list =
                                build_batch_neighbor_list(view, &control, 1, false, true, request.reach);
                            const bool finished = run(view, list, s, false);
                            control.add_completed();
                            if (!finished) {
                                raise_cancelled_error();
                            }
                        });
}
}  // namespace gradient_detail

template <class Prepare>
GradientResult compute_atom_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                          const GradientRequest& request, Prepare&& prepare) {
    GradientResult result;
    const int64_t width = request.width;
    const bool single = batch.n_structures == 1;
    NeighborList single_list;
    if (single) {
        single_list = build_batch_neighbor_list(batch, &control, request.num_threads, false, true, request.reach);
    }
    gradient_detail::PairPlan plan;
    int64_t n_pairs = 0;
    if (!request.summed) {
        plan = gradient_detail::plan_pairs(batch, control, request, single ? &single_list : nullptr);
        n_pairs = plan.offsets.back();
    } else if (!single) {
        // The lists come after the layout: a search that could never be held
        // is refused first, as compute refuses it.
        check_neighbor_search(batch, false, true, request.reach);
    }
    allocate_gradient_result(result, batch, request, batch.n_atoms, n_pairs,
                             gradient_detail::atom_row_road_values(batch, request, single ? &single_list : nullptr));
    if (request.summed) {
        zero_result(result.gradients.data(), result.gradients.size(), request.num_threads, &control);
        zero_result(result.strain.data(), result.strain.size(), request.num_threads, &control);
    }

    // One structure's centres: `first` is the batch index of its first atom.
    const auto run_structure = [&](const StructureBatch& view, const NeighborList& list, int64_t s, int64_t first,
                                   bool threaded) {
        auto centre = prepare(view, list);
        const int64_t n = view.offsets[1] - view.offsets[0];
        double* rows = result.rows.data() + first * width;
        if (request.summed) {
            OrderedBlockSums sums(n, n, 3 * width, result.gradients.data() + first * 3 * width, 9 * width,
                                  result.strain.data() + s * 9 * width, kGradientBlockCentres,
                                  gradient_detail::most_block_atoms(list, n, kGradientBlockCentres));
            return sums.run(threaded, request.num_threads, &control, [&](int64_t c, BlockAccumulator& acc) {
                const NeighborView nv = neighbors_of(list, c);
                EntrySink sink(nv, c, width, acc, &control);
                centre(c, rows + c * width, sink);
                sink.finish(request);
            });
        }
        const auto one = [&](int64_t c) {
            const NeighborView nv = neighbors_of(list, c);
            const int64_t row = first + c;
            const int64_t p0 = plan.offsets[static_cast<std::size_t>(row)];
            EntrySink::SparseTarget target{result.pairs.data() + 2 * p0, result.gradients.data() + p0 * 3 * width,
                                           plan.offsets[static_cast<std::size_t>(row) + 1] - p0};
            gradient_detail::write_row_pairs(nv, row, first, target.pairs);
            EntrySink sink(nv, c, width, result.strain.data() + row * 9 * width, target, first, &control);
            centre(c, rows + c * width, sink);
            sink.finish(request);
        };
        if (threaded) {
            parallel_for_static(n, request.num_threads, &control,
                                {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 4,
                                 .dynamic = true},
                                [&](int64_t c, int, int) { one(c); });
            return true;
        }
        for (int64_t c = 0; c < n; ++c) {
            if (control.cancelled()) {
                return false;
            }
            one(c);
        }
        return true;
    };

    gradient_detail::over_structures(batch, control, request, single ? &single_list : nullptr,
                                     [&](const StructureBatch& view, const NeighborList& list, int64_t s,
                                         bool threaded) {
                                         return run_structure(view, list, s, batch.offsets[s], threaded);
                                     });
    if (request.summed) {
        require_finite_gradients(result.gradients.data(), static_cast<int64_t>(result.gradients.size()), request,
                                 &control);
        require_finite_gradients(result.strain.data(), static_cast<int64_t>(result.strain.size()), request,
                                 &control);
    }
    return result;
}

namespace gradient_detail {

// A pass over structures: each gets its list and its parts of the result.
// rows_per_atom: the summed layout of rows of one atom each, whose family
// writes every value of its atoms' gradients and tests them (the strain is
// still zeroed and tested here).
template <class Structure>
GradientResult structure_pass(const StructureBatch& batch, ComputeControl& control, const GradientRequest& request,
                              bool rows_per_atom, Structure&& structure) {
    GradientResult result;
    const int64_t width = request.width;
    const int64_t n_rows = rows_per_atom ? batch.n_atoms : batch.n_structures;
    allocate_gradient_result(result, batch, request, n_rows, request.summed ? 0 : batch.n_atoms);
    if (!rows_per_atom) {
        zero_result(result.gradients.data(), result.gradients.size(), request.num_threads, &control);
    }
    zero_result(result.strain.data(), result.strain.size(), request.num_threads, &control);
    if (!request.summed) {
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            for (int64_t a = batch.offsets[s]; a < batch.offsets[s + 1]; ++a) {
                result.pairs[static_cast<std::size_t>(2 * a)] = s;
                result.pairs[static_cast<std::size_t>(2 * a + 1)] = a;
            }
        }
    }
    const auto run_structure = [&](const StructureBatch& view, const NeighborList& list, int64_t s, bool threaded) {
        const int64_t first = batch.offsets[s];
        return structure(view, list, s, threaded, result.rows.data() + (rows_per_atom ? first : s) * width,
                         result.gradients.data() + first * 3 * width, result.strain.data() + s * 9 * width);
    };
    over_structures(batch, control, request, nullptr, run_structure);
    if (!rows_per_atom) {
        require_finite_gradients(result.gradients.data(), static_cast<int64_t>(result.gradients.size()), request,
                                 &control);
    }
    require_finite_gradients(result.strain.data(), static_cast<int64_t>(result.strain.size()), request, &control);
    return result;
}

}  // namespace gradient_detail

// Rows of one structure each (an average over the structure's centres): the
// road of a whole call. The pairs of row s are every atom of structure s,
// ascending, so the sparse layout's gradients (one pair an atom, in atom
// order) and strains (one a row) hold exactly the values of the summed
// layout; only the pairs are added.
//
// structure(view, list, s, threaded, row, gradients, strain) fills row s
// (width values), the gradients of the structure's atoms (n_s x 3 x width)
// and its strain (9 x width), both zero on entry, with the list built with
// shifts at the request's reach. threaded: a batch of one structure, whose
// work may open regions of the request's thread count; otherwise it runs on
// the calling thread and returns false when a cancel cut it short.
template <class Structure>
GradientResult compute_structure_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                               const GradientRequest& request, Structure&& structure) {
    return gradient_detail::structure_pass(batch, control, request, false, structure);
}

// The summed layout of rows of one atom each, for a family that gathers each
// atom's gradient itself (a structure at a time, as above): structure(view,
// list, s, threaded, rows, gradients, strain) fills the structure's rows
// (n_s x width), the sums of its atoms' gradients (n_s x 3 x width) and its
// strain (9 x width, zero on entry). The gradients are not zeroed first: the
// family writes every value of them, and raises the request's non-finite
// error for a value that is not finite, as it writes them (while they are
// still in cache, where a pass over the whole result after the work would
// read them all again). request.summed must be set.
template <class Structure>
GradientResult compute_summed_atom_row_gradients(const StructureBatch& batch, ComputeControl& control,
                                                 const GradientRequest& request, Structure&& structure) {
    return gradient_detail::structure_pass(batch, control, request, true, structure);
}

}  // namespace zentravolix
