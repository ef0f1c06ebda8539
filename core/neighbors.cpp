#include "core/neighbors.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/neighbor_geometry.hpp"
#include "core/neighbor_grid.hpp"
#include "core/neighbor_limits.hpp"
#include "core/parallel.hpp"

namespace zentravolix {

using namespace neighbor_detail;

namespace {

constexpr int64_t kCentresPerThread = 256;

// Number of entries of centre r: images with (dx dx + dy dy) + dz dz <= cutoff².
int64_t count_centre(const ImageGrid& grid, const double* r, double cutoff_sq) {
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int64_t count = 0;
    grid.scan(r, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const double dx = xs[k] - rx;
            const double dy = ys[k] - ry;
            const double dz = zs[k] - rz;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            count += d2 <= cutoff_sq ? 1 : 0;
        }
    });
    return count;
}

// Indices of one centre's accepted images, gathered without branching on
// the test: every candidate is written at the next free slot, which advances
// only when it is accepted. Owned by one thread and kept until it ends.
thread_local std::vector<int32_t> accepted_scratch;

int64_t gather_centre(const ImageGrid& grid, const double* r, double cutoff_sq) {
    std::vector<int32_t>& accepted = accepted_scratch;
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int64_t count = 0;
    grid.scan(r, [&](int64_t begin, int64_t end) {
        const auto need = static_cast<std::size_t>(count + (end - begin));
        if (accepted.size() < need) {
            const std::size_t grown = std::max(need, 2 * accepted.size());
            holding(kCandidates, static_cast<long double>(grown), [&] { accepted.resize(grown); });
        }
        int32_t* out = accepted.data();
        for (int64_t k = begin; k < end; ++k) {
            const double dx = xs[k] - rx;
            const double dy = ys[k] - ry;
            const double dz = zs[k] - rz;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            out[count] = static_cast<int32_t>(k);
            count += d2 <= cutoff_sq ? 1 : 0;
        }
    });
    return count;
}

// Where one list's entries go.
struct RowWriter {
    int32_t* neighbors;
    int32_t* shifts;  // null without shifts
    double* vectors;
    double* squared_distances;
};

// Writes centre r's entries into its row [at, end), in the order they were
// accepted: its atom, its shift, d = image - r and (dx dx + dy dy) + dz dz,
// evaluated exactly as in the test. The row was sized by the counting pass;
// nothing is written outside it.
void fill_centre(const StructureGeometry& g, const ImageGrid& grid, int64_t centre, double cutoff_sq,
                 const RowWriter& out, int64_t at, int64_t end) {
    const double* r = g.positions() + 3 * centre;
    const int64_t count = gather_centre(grid, r, cutoff_sq);
    if (count != end - at) {
        throw std::logic_error("neighbor rows changed between the counting and the filling pass");
    }
    const int32_t* accepted = accepted_scratch.data();
    const int32_t* atoms = grid.atoms();
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int32_t* neighbors = out.neighbors + at;
    double* vectors = out.vectors + 3 * at;
    double* squared = out.squared_distances + at;
    for (int64_t q = 0; q < count; ++q) {
        const int32_t k = accepted[q];
        const double dx = xs[k] - rx;
        const double dy = ys[k] - ry;
        const double dz = zs[k] - rz;
        neighbors[q] = atoms[k];
        vectors[3 * q] = dx;
        vectors[3 * q + 1] = dy;
        vectors[3 * q + 2] = dz;
        squared[q] = (dx * dx + dy * dy) + dz * dz;
    }
    if (out.shifts != nullptr) {
        const int32_t* image_shifts = grid.shifts();
        int32_t* shifts = out.shifts + 3 * at;
        for (int64_t q = 0; q < count; ++q) {
            const int32_t k = accepted[q];
            shifts[3 * q] = image_shifts[3 * k];
            shifts[3 * q + 1] = image_shifts[3 * k + 1];
            shifts[3 * q + 2] = image_shifts[3 * k + 2];
        }
        if (!g.cell_offset.empty()) {
            // Searched between wrapped atoms: the image of neighbour j at
            // shift t lies at r_j + (t + o_i - o_j) in the lattice frame of
            // the given positions (range checked with the geometry).
            const int32_t* o = g.cell_offset.data();
            const int32_t* o_centre = o + 3 * centre;
            for (int64_t q = 0; q < count; ++q) {
                const int32_t* o_neighbor = o + 3 * static_cast<int64_t>(atoms[accepted[q]] - g.first_atom);
                for (int axis = 0; axis < 3; ++axis) {
                    shifts[3 * q + axis] += o_centre[axis] - o_neighbor[axis];
                }
            }
        }
    }
}

// The four entry arrays of `total` entries (shifts only when kept).
template <class List>
void resize_entries(List& list, int64_t total, bool want_shifts) {
    const HeldKind kind = entries_kind(want_shifts);
    const auto count = static_cast<long double>(total);
    held_elements<double>(kind, count, held_product(kind, total, 3));
    holding(kind, count, [&] {
        const auto size = to_size(total);
        list.neighbors.resize(size);
        if (want_shifts) {
            list.shifts.resize(3 * size);
        }
        list.vectors.resize(3 * size);
        list.squared_distances.resize(size);
    });
}

RowWriter writer_of(StructureNeighborList& list, bool want_shifts) {
    return {list.neighbors.data(), want_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
            list.squared_distances.data()};
}

// The calling thread alone, without a parallel region: the same two passes
// as the parallel road (count, size the rows once, fill), so a large list is
// never regrown or copied. A centre is skipped once the control is
// cancelled, and a skip in the counting pass ends the search before any row
// is filled.
void search_serial(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                   double cutoff_sq, bool want_shifts, StructureNeighborList& list) {
    const int64_t max_entries = max_neighbor_entries(want_shifts);
    int64_t* offsets = list.offsets.data();
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        if (is_cancelled(control)) {
            raise_cancelled_error();
        }
        offsets[i + 1] = offsets[i] + count_centre(grid, g.positions() + 3 * i, cutoff_sq);
        if (offsets[i + 1] > max_entries) {
            entries_beyond_memory(want_shifts, offsets[i + 1], i + 1 < g.n_atoms);
        }
    }
    resize_entries(list, offsets[g.n_atoms], want_shifts);
    const RowWriter out = writer_of(list, want_shifts);
    bool skipped = false;
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        if (is_cancelled(control)) {
            skipped = true;
            break;
        }
        fill_centre(g, grid, i, cutoff_sq, out, offsets[i], offsets[i + 1]);
    }
    if (skipped || is_cancelled(control)) {
        raise_cancelled_error();
    }
}

// Pass one counts every centre's entries, the rows are sized once by
// size_rows(total), which says where they go, and pass two fills them. A
// centre skipped in pass one raises before pass two starts.
template <class SizeRows>
void search_parallel(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                     int32_t num_threads, double cutoff_sq, bool want_shifts, int64_t* offsets,
                     SizeRows&& size_rows) {
    const ComputeControl* flag = control;  // only read: no progress is counted here
    // A centre costs about a microsecond: fewer centres than this per thread
    // are searched by fewer threads (or on the calling thread alone).
    const RegionOptions options{.count_completed = false,
                                .raise_on_cancel = true,
                                .min_items_per_thread = kCentresPerThread,
                                .dynamic = true};
    // A list that could never be allocated ends the count as soon as the
    // running total says so (the first failure stops the other workers).
    const int64_t max_entries = max_neighbor_entries(want_shifts);
    std::atomic<int64_t> running{0};
    // Each thread adds its centres' counts to the shared total in batches:
    // one shared counter written by every centre would keep its cache line
    // moving between the cores. A batch is handed on once it holds
    // kCountBatch entries, so a hopeless structure still stops within a few
    // centres; the total is checked once more after the pass.
    constexpr int64_t kCountBatch = int64_t{1} << 16;
    struct alignas(64) PendingCount {
        int64_t entries = 0;
    };
    std::vector<PendingCount> pending(static_cast<std::size_t>(resolve_thread_count(num_threads)));
    // count_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int thread, int) {
        const int64_t count = count_centre(grid, g.positions() + 3 * i, cutoff_sq);
        offsets[i + 1] = count;
        int64_t& mine = pending[static_cast<std::size_t>(thread)].entries;
        mine += count;
        if (mine >= kCountBatch || mine > max_entries) {
            const int64_t batch = mine;
            mine = 0;
            const int64_t counted = running.fetch_add(batch, std::memory_order_relaxed) + batch;
            if (counted > max_entries) {
                entries_beyond_memory(want_shifts, counted, true);
            }
        }
    });
    offsets[0] = 0;
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        offsets[i + 1] += offsets[i];
    }
    if (offsets[g.n_atoms] > max_entries) {
        entries_beyond_memory(want_shifts, offsets[g.n_atoms], false);
    }
    const RowWriter out = size_rows(offsets[g.n_atoms]);
    // fill_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int, int) {
        fill_centre(g, grid, i, cutoff_sq, out, offsets[i], offsets[i + 1]);
    });
}

StructureNeighborList search_structure(const StructureBatch& batch, int64_t s, const ComputeControl* control,
                                       int32_t num_threads, double cutoff, bool prune_images, bool want_shifts) {
    const StructureGeometry g = structure_geometry(batch, s, cutoff, num_threads);
    refuse_what_cannot_fit(g, cutoff, prune_images, want_shifts);
    StructureNeighborList list;
    list.offsets.assign(static_cast<std::size_t>(g.n_atoms) + 1, 0);
    if (g.n_atoms == 0) {
        return list;
    }
    const ImageGrid grid(g, cutoff, prune_images, want_shifts, num_threads, control);
    const double cutoff_sq = cutoff * cutoff;
    if (num_threads == 1) {
        search_serial(g, grid, control, cutoff_sq, want_shifts, list);
    } else {
        search_parallel(g, grid, control, num_threads, cutoff_sq, want_shifts, list.offsets.data(),
                        [&](int64_t total) {
            resize_entries(list, total, want_shifts);
            return writer_of(list, want_shifts);
        });
    }
    return list;
}

}  // namespace

void check_neighbor_search(const StructureBatch& batch, bool prune_images, bool want_shifts, double cutoff) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const StructureGeometry g = structure_geometry(batch, s, cutoff, 0);
        refuse_what_cannot_fit(g, cutoff, prune_images, want_shifts);
    }
}

StructureNeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t s,
                                                    const ComputeControl* control, int32_t num_threads,
                                                    double cutoff, bool prune_images, bool want_shifts) {
    check_cutoff(cutoff);
    check_structure_for_search(batch, s);
    return search_structure(batch, s, control, num_threads, cutoff, prune_images, want_shifts);
}

NeighborList build_batch_neighbor_list(const StructureBatch& batch, const ComputeControl* control,
                                       int32_t num_threads, bool prune_images, bool want_shifts, double cutoff) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    NeighborList list;
    list.cutoff = cutoff;
    list.offsets.assign(to_size(batch.n_atoms) + 1, 0);
    if (batch.n_structures == 0) {
        return list;
    }
    if (batch.n_structures == 1) {
        StructureNeighborList one =
            search_structure(batch, 0, control, num_threads, cutoff, prune_images, want_shifts);
        list.offsets = std::move(one.offsets);
        list.neighbors = std::move(one.neighbors);
        list.shifts = std::move(one.shifts);
        list.vectors = std::move(one.vectors);
        list.squared_distances = std::move(one.squared_distances);
        return list;
    }

    // structure_neighbor_list_worker: one slot per structure; each structure
    // hands the caller's thread count on to its own search.
    std::vector<StructureNeighborList> slots(static_cast<std::size_t>(batch.n_structures));
    parallel_for_static(batch.n_structures, num_threads, control,
                        RegionOptions{.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            slots[s] = search_structure(batch, s, control, num_threads, cutoff, prune_images,
                                                        want_shifts);
                        });

    int64_t* offsets = list.offsets.data();
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const int64_t g = batch.offsets[s];
        const int64_t h = batch.offsets[s + 1];
        const std::vector<int64_t>& local = slots[s].offsets;
        for (int64_t j = 0; j < h - g; ++j) {
            offsets[g + j + 1] = offsets[g + j] + (local[j + 1] - local[j]);
        }
    }
    const int64_t total = offsets[batch.n_atoms];
    // Every structure's list fits on its own; the batch's must as well.
    if (total > max_neighbor_entries(want_shifts)) {
        entries_beyond_memory(want_shifts, total, false);
    }
    // Sized unwritten, then each structure's entries copied to their place
    // by the threads (every entry is written once).
    resize_entries(list, total, want_shifts);
    parallel_for_static(batch.n_structures, num_threads, nullptr,
                        RegionOptions{.raise_on_cancel = false, .min_items_per_thread = 4, .dynamic = true},
                        [&](int64_t s, int, int) {
                            StructureNeighborList& slot = slots[static_cast<std::size_t>(s)];
                            const auto at = static_cast<std::size_t>(offsets[batch.offsets[s]]);
                            std::copy(slot.neighbors.begin(), slot.neighbors.end(), list.neighbors.begin() + at);
                            if (want_shifts) {
                                std::copy(slot.shifts.begin(), slot.shifts.end(), list.shifts.begin() + 3 * at);
                            }
                            std::copy(slot.vectors.begin(), slot.vectors.end(), list.vectors.begin() + 3 * at);
                            std::copy(slot.squared_distances.begin(), slot.squared_distances.end(),
                                      list.squared_distances.begin() + at);
                            slot = StructureNeighborList{};  // freed as we go
                        });
    return list;
}

void build_neighbor_arrays(const StructureBatch& batch, int32_t num_threads, double cutoff,
                           const std::function<NeighborArrays(int64_t total)>& allocate) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    if (batch.n_structures != 1) {
        throw_invalid("invalid structure batch");
    }
    const StructureGeometry g = structure_geometry(batch, 0, cutoff, num_threads);
    refuse_what_cannot_fit(g, cutoff, false, true);
    // Every row end is written by the counting pass.
    UninitVector<int64_t> offsets(static_cast<std::size_t>(g.n_atoms) + 1);
    offsets[0] = 0;
    NeighborArrays arrays;
    auto size_rows = [&](int64_t total) {
        // The largest array holds three 8-byte values per entry.
        if (total > std::numeric_limits<int64_t>::max() / 24) {
            throw_too_large(entries_kind(true), static_cast<long double>(total));
        }
        arrays = allocate(total);
        return RowWriter{arrays.neighbors, arrays.shifts, arrays.vectors, arrays.squared_distances};
    };
    if (g.n_atoms == 0) {
        size_rows(0);
    } else {
        const ImageGrid grid(g, cutoff, false, true, num_threads, nullptr);
        search_parallel(g, grid, nullptr, num_threads, cutoff * cutoff, true, offsets.data(), size_rows);
    }
    std::copy(offsets.begin(), offsets.end(), arrays.offsets);
}

NeighborView neighbors_of(const NeighborList& list, int64_t i) {
    const int64_t begin = list.offsets[i];
    NeighborView view;
    view.neighbors = list.neighbors.data() + begin;
    view.shifts = list.shifts.empty() ? nullptr : list.shifts.data() + 3 * begin;
    view.vectors = list.vectors.data() + 3 * begin;
    view.squared_distances = list.squared_distances.data() + begin;
    view.count = list.offsets[i + 1] - begin;
    return view;
}

}  // namespace zentravolix
