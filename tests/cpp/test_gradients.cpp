// The shared gradient layout, driven by a small made-up family whose rows
// are smooth sums over a centre's entries: checked against central
// differences of its own rows, between its two layouts, and for the same
// bits over thread counts and batch shapes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/gradients.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// kReach is both the end of ToyFamily's taper and request.reach, so the taper and its slope are
// zero exactly where neighbours stop being listed.
constexpr double kReach = 3.2;
constexpr int64_t kWidth = 3;
// Each column f has its own exponent kEta[f] and direction kDir[f], so the three columns of a row
// respond differently to distance and direction.
constexpr double kEta[kWidth] = {0.3, 0.9, 1.7};
constexpr double kDir[kWidth][3] = {{0.2, -0.1, 0.4}, {0.0, 0.3, -0.2}, {-0.5, 0.1, 0.1}};

// row[f] = sum over entries of exp(-eta_f r^2) (1 + a_f . d) (1 - r^2/c^2)^2:
// direction-dependent, so that signs and strain indices are exercised, and
// smooth at the reach.
struct ToyFamily {
    // This is called once per prepared structure with its neighbour list. It returns the
    // per-centre function that the driver calls with centre i, that centre's kWidth-value row and
    // a sink for each entry's derivative block. The lambda holds the list by reference, so it must
    // not outlive the list it was given.
    auto operator()(const zv::StructureBatch&, const zv::NeighborList& list) const {
        return [&list](int64_t i, double* row, zv::EntrySink& sink) {
            const zv::NeighborView v = zv::neighbors_of(list, i);
            std::fill(row, row + kWidth, 0.0);
            // g is laid out axis-major: g[a * kWidth + f] = d row[f] / d d_a. This is the same
            // axis-then-column order the tests read back from each pair's block in the gradient
            // result.
            double g[3 * kWidth];
            for (int64_t e = 0; e < v.count; ++e) {
                // An entry that is the centre's own self image is left out, both from the row and
                // from the sink.
                if (zv::is_self_image(v.neighbors, v.shifts, e, i)) {
                    continue;
                }
                const double* d = v.vectors + 3 * e;
                const double r2 = v.squared_distances[e];
                // With u = 1 - r^2/c^2, the taper u^2 and its r^2-derivative -2u/c^2 both vanish
                // at r^2 = c^2, where u = 0. The row is therefore smooth as a neighbour crosses
                // the reach.
                const double u = 1.0 - r2 / (kReach * kReach);
                const double cut = u * u;
                const double dcut = -2.0 * u / (kReach * kReach);  // d cut / d (r^2)
                for (int64_t f = 0; f < kWidth; ++f) {
                    const double ex = std::exp(-kEta[f] * r2);
                    const double lin = 1.0 + kDir[f][0] * d[0] + kDir[f][1] * d[1] + kDir[f][2] * d[2];
                    row[f] += ex * lin * cut;
                    for (int a = 0; a < 3; ++a) {
                        // d/d d_a: r^2 gives 2 d_a.
                        g[a * kWidth + f] = ex * (-kEta[f] * 2.0 * d[a]) * lin * cut + ex * kDir[f][a] * cut +
                                            ex * lin * dcut * 2.0 * d[a];
                    }
                }
                // The block goes to the sink as soon as it is filled, because g is overwritten for
                // the next entry.
                sink.add_entry(e, g);
            }
        };
    }
};

// The toy family's gradients of a batch (or another family's, with the same request).
template <class Family = ToyFamily>
zv::GradientResult run(const zv_test::OwnedArrays& data, bool summed, int32_t threads) {
    // summed selects the per-atom totals layout, and false selects the sparse (row, atom) pair
    // layout. threads is passed both to the request and to the call team that wraps the
    // computation.
    zv::GradientRequest request;
    request.width = kWidth;
    request.reach = kReach;
    request.num_threads = threads;
    request.summed = summed;
    zv::ComputeControl control;
    zv::GradientResult out;
    zv::run_with_call_team(threads, 1 << 20,
                           [&] { out = zv::compute_atom_row_gradients(data.view(), control, request, Family{}); });
    return out;
}

// The cell is non-orthogonal, with off-diagonal terms in its lower part, so images and
// off-diagonal strain components are exercised.
std::array<double, 9> skewed_cell() { return {4.1, 0.0, 0.0, 0.7, 3.8, 0.0, -0.4, 0.5, 4.4}; }

zv_test::OwnedArrays random_structure(int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    zv_test::OwnedArrays data;
    data.add(skewed_cell(), zv_test::random_atoms(skewed_cell(), n, rng));
    return data;
}

// Only the rows are taken here, from the summed layout on one thread. A later test checks that
// both layouts give identical rows.
std::vector<double> rows_of(const zv_test::OwnedArrays& data) { return zv_test::plain(run(data, true, 1).rows); }

}  // namespace

TEST(Gradients, SparseLayoutMatchesCentralDifferences) {
    const zv_test::OwnedArrays data = random_structure(5, 11);
    const zv::GradientResult g = run(data, false, 1);
    const int64_t n = data.view().n_atoms;
    ASSERT_EQ(g.n_rows, n);
    // Central differences with h = 1e-5 carry a truncation error of order h^2, about 1e-10 times
    // the third derivative.
    const double h = 1e-5;
    for (int64_t j = 0; j < n; ++j) {
        for (int a = 0; a < 3; ++a) {
            zv_test::OwnedArrays plus = data, minus = data;
            plus.positions[3 * j + a] += h;
            minus.positions[3 * j + a] -= h;
            const std::vector<double> rp = rows_of(plus), rm = rows_of(minus);
            for (int64_t r = 0; r < n; ++r) {
                // The pair (r, j), if any.
                const double* found = nullptr;
                for (int64_t p = 0; p < g.n_pairs; ++p) {
                    if (g.pairs[2 * p] == r && g.pairs[2 * p + 1] == j) {
                        found = g.gradients.data() + p * 3 * kWidth + a * kWidth;
                    }
                }
                for (int64_t f = 0; f < kWidth; ++f) {
                    const double fd = (rp[r * kWidth + f] - rm[r * kWidth + f]) / (2 * h);
                    const double an = found != nullptr ? found[f] : 0.0;
                    EXPECT_NEAR(an, fd, 1e-7) << "row " << r << " atom " << j << " axis " << a << " f " << f;
                }
            }
        }
    }
}

TEST(Gradients, StrainMatchesDifferencesOfAStrainedCell) {
    const zv_test::OwnedArrays data = random_structure(4, 5);
    const zv::GradientResult sparse = run(data, false, 1);
    const zv::GradientResult summed = run(data, true, 1);
    const int64_t n = data.view().n_atoms;
    const double h = 1e-6;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            auto strained = [&](double eps) {
                zv_test::OwnedArrays s = data;
                // x -> (I + eps E_ab) x, for positions and cell rows alike.
                for (std::size_t k = 0; k < s.positions.size(); k += 3) {
                    s.positions[k + a] += eps * data.positions[k + b];
                }
                for (std::size_t k = 0; k < 9; k += 3) {
                    s.cells[k + a] += eps * data.cells[k + b];
                }
                return rows_of(s);
            };
            const std::vector<double> rp = strained(h), rm = strained(-h);
            for (int64_t f = 0; f < kWidth; ++f) {
                double total = 0.0;
                for (int64_t r = 0; r < n; ++r) {
                    const double fd = (rp[r * kWidth + f] - rm[r * kWidth + f]) / (2 * h);
                    // The sparse strain holds one block per row, indexed [r][a][b][f]. The summed
                    // strain is that block summed over the rows, indexed [a][b][f].
                    EXPECT_NEAR(sparse.strain[((r * 3 + a) * 3 + b) * kWidth + f], fd, 1e-6);
                    total += fd;
                }
                EXPECT_NEAR(summed.strain[(a * 3 + b) * kWidth + f], total, 1e-6);
            }
        }
    }
}

TEST(Gradients, SummedLayoutIsTheSparseOneSummedAndEachRowIsTranslationFree) {
    const zv_test::OwnedArrays data = random_structure(40, 3);
    const zv::GradientResult sparse = run(data, false, 1);
    const zv::GradientResult summed = run(data, true, 1);
    EXPECT_EQ(zv_test::plain(sparse.rows), zv_test::plain(summed.rows));
    const int64_t n = data.view().n_atoms;
    std::vector<double> totals(static_cast<std::size_t>(n * 3 * kWidth), 0.0);
    std::vector<double> translation(static_cast<std::size_t>(n * 3 * kWidth), 0.0);
    int64_t previous_row = -1, previous_atom = -1;
    for (int64_t p = 0; p < sparse.n_pairs; ++p) {
        const int64_t r = sparse.pairs[2 * p], j = sparse.pairs[2 * p + 1];
        // Sorted by row, then atom, without repeats.
        EXPECT_TRUE(r > previous_row || (r == previous_row && j > previous_atom));
        previous_row = r;
        previous_atom = j;
        for (int64_t k = 0; k < 3 * kWidth; ++k) {
            totals[j * 3 * kWidth + k] += sparse.gradients[p * 3 * kWidth + k];
            // Summing a row's blocks over every atom j gives the row's response to moving all
            // atoms together. That must vanish, since each entry depends only on relative vectors.
            translation[r * 3 * kWidth + k] += sparse.gradients[p * 3 * kWidth + k];
        }
    }
    for (std::size_t k = 0; k < totals.size(); ++k) {
        EXPECT_NEAR(summed.gradients[k], totals[k], 1e-12);
        EXPECT_NEAR(translation[k], 0.0, 1e-12);
    }
}

TEST(Gradients, BitsDoNotDependOnThreadsOrBatchShape) {
    zv_test::OwnedArrays batch;
    std::mt19937_64 rng(7);
    std::vector<zv_test::OwnedArrays> alone;
    for (int s = 0; s < 3; ++s) {
        // 70 atoms: several blocks of centres in each structure.
        const auto atoms = zv_test::random_atoms(skewed_cell(), 70, rng);
        batch.add(skewed_cell(), atoms);
        alone.emplace_back();
        alone.back().add(skewed_cell(), atoms);
    }
    for (bool summed : {false, true}) {
        const zv::GradientResult reference = run(batch, summed, 1);
        for (int32_t threads : {2, 3, 8}) {
            const zv::GradientResult other = run(batch, summed, threads);
            // EXPECT_EQ on the plain vectors demands exact equality of every value, not nearness.
            EXPECT_EQ(zv_test::plain(other.gradients), zv_test::plain(reference.gradients));
            EXPECT_EQ(zv_test::plain(other.strain), zv_test::plain(reference.strain));
            EXPECT_EQ(zv_test::plain(other.pairs), zv_test::plain(reference.pairs));
        }
        // Each structure alone, on several threads, gives its part of the batch.
        std::size_t grad_at = 0, strain_at = 0;
        for (const auto& one : alone) {
            for (int32_t threads : {1, 3, 8}) {
                const zv::GradientResult g = run(one, summed, threads);
                ASSERT_LE(grad_at + g.gradients.size(), reference.gradients.size());
                EXPECT_EQ(0, std::memcmp(g.gradients.data(), reference.gradients.data() + grad_at,
                                         g.gradients.size() * sizeof(double)));
                EXPECT_EQ(0, std::memcmp(g.strain.data(), reference.strain.data() + strain_at,
                                         g.strain.size() * sizeof(double)));
            }
            // A one-thread run gives this structure's sizes, which advance the offsets to the next
            // structure.
            grad_at += run(one, summed, 1).gradients.size();
            strain_at += run(one, summed, 1).strain.size();
        }
    }
}

TEST(Gradients, AnAtomAmongOnlyItsOwnImagesHasNoPositionGradientButAStrainGradient) {
    zv_test::OwnedArrays data;
    // One atom in a 2.5 cube with a reach of 3.2 has only its own periodic images as neighbours.
    data.add(zv_test::cubic(2.5), {{0.3, 0.2, 0.1}});
    const zv::GradientResult sparse = run(data, false, 1);
    // The single pair (0, 0) holds all of the centre's image entries.
    ASSERT_EQ(sparse.n_pairs, 1);
    EXPECT_EQ(sparse.pairs[0], 0);
    EXPECT_EQ(sparse.pairs[1], 0);
    // Moving the atom moves its images by the same amount, so every relative vector, and hence
    // every position gradient, is exactly zero.
    for (double v : sparse.gradients) EXPECT_EQ(v, 0.0);
    double largest = 0.0;
    for (double v : sparse.strain) largest = std::max(largest, std::fabs(v));
    // Straining the cell changes the image distances, so the strain block must be clearly nonzero.
    EXPECT_GT(largest, 1e-3);
    const zv::GradientResult summed = run(data, true, 1);
    for (double v : summed.gradients) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(zv_test::plain(summed.strain), zv_test::plain(sparse.strain));
}

TEST(Gradients, EmptyStructureGivesNoPairsAndAZeroStrainBlock) {
    zv_test::OwnedArrays data;
    data.add(zv_test::cubic(3.0), {{0, 0, 0}, {1, 1, 1}});
    data.add(zv_test::cubic(3.0), {});
    data.add(zv_test::cubic(3.0), {{0.5, 0.5, 0.5}});
    const zv::GradientResult summed = run(data, true, 2);
    // Three structures give three 9 x kWidth strain blocks, even though the middle one has no
    // atoms.
    ASSERT_EQ(summed.strain.size(), static_cast<std::size_t>(3 * 9 * kWidth));
    for (int64_t k = 0; k < 9 * kWidth; ++k) EXPECT_EQ(summed.strain[9 * kWidth + k], 0.0);
    const zv::GradientResult sparse = run(data, false, 2);
    for (int64_t p = 0; p < sparse.n_pairs; ++p) EXPECT_NE(sparse.pairs[2 * p], 2 + 5);
    // n_rows counts atoms across the batch: 2 + 0 + 1 = 3.
    EXPECT_EQ(sparse.n_rows, 3);
}

TEST(Gradients, ALayoutBeyondMemoryIsRefusedBeforeItIsMade) {
    const zv_test::OwnedArrays data = random_structure(30, 1);
    const zv::GradientResult made = run(data, false, 1);
    const auto values = static_cast<int64_t>(made.rows.size() + made.pairs.size() + made.gradients.size() +
                                             made.strain.size());
    // One value short of the layout: the neighbour list still fits.
    zv::set_memory_budget(8 * values - 8);
    try {
        (void)run(data, false, 1);
        ADD_FAILURE() << "not refused";
    } catch (const zv::TooLargeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("gradients too large to hold: ", 0), 0u) << e.what();
    }
    // A budget of 0 restores the default, so later tests are not limited by this one.
    zv::set_memory_budget(0);
}

TEST(Gradients, TheScratchOfEveryThreadIsCountedWithTheLayout) {
    const zv_test::OwnedArrays data = random_structure(4, 2);
    zv::GradientRequest request;
    request.width = kWidth;
    request.summed = true;
    request.num_threads = 3;
    // The summed layout for 4 atoms is 4 rows + 3 x 4 gradient rows + 9 strain rows, each kWidth
    // wide. That is 25 x 3 = 75 values.
    const int64_t layout = (4 + 3 * 4 + 9) * kWidth;
    const int threads = zv::resolve_thread_count(3);
    request.scratch_values_per_thread = 1000;
    // The budget holds the layout plus exactly 1000 scratch values per resolved thread, so 1000
    // fits and 1001 is over by one value per thread.
    zv::set_memory_budget(8 * (layout + threads * 1000));
    zv::GradientResult fits;
    zv::allocate_gradient_result(fits, data.view(), request, 4, 0);
    EXPECT_EQ(fits.gradients.size(), static_cast<std::size_t>(3 * 4 * kWidth));
    request.scratch_values_per_thread = 1001;
    zv::GradientResult beyond;
    try {
        zv::allocate_gradient_result(beyond, data.view(), request, 4, 0);
        ADD_FAILURE() << "not refused";
    } catch (const zv::TooLargeError& e) {
        // The message begins with the total value count, which is the layout plus every thread's
        // scratch.
        EXPECT_EQ(std::string(e.what()).rfind("gradients too large to hold: " + std::to_string(layout + threads * 1001) +
                                                  " values, ",
                                              0),
                  0u)
            << e.what();
    }
    // A refused allocation leaves the result untouched, so nothing is made before the size check.
    EXPECT_TRUE(beyond.rows.empty());
    zv::set_memory_budget(0);
}

namespace {

// The toy family, counting the structures it was asked to prepare.
struct CountedToyFamily {
    // prepared is incremented by each operator() call, so it counts how many structures the driver
    // prepared.
    int* prepared;
    auto operator()(const zv::StructureBatch& view, const zv::NeighborList& list) const {
        ++*prepared;
        return ToyFamily{}(view, list);
    }
};

// Rows of `width` columns whose entry derivatives are made up (only memory is looked at).
struct WideFamily {
    int64_t width;
    auto operator()(const zv::StructureBatch&, const zv::NeighborList& list) const {
        return [&list, w = width](int64_t i, double* row, zv::EntrySink& sink) {
            const zv::NeighborView v = zv::neighbors_of(list, i);
            std::fill(row, row + w, 0.0);
            // A fresh vector is made per centre because the width is set at run time.
            std::vector<double> g(static_cast<std::size_t>(3 * w));
            for (int64_t e = 0; e < v.count; ++e) {
                for (int64_t a = 0; a < 3; ++a) {
                    // Every column on axis a gets the entry's vector component. The values are
                    // arbitrary, since only the memory count matters here.
                    std::fill(g.begin() + a * w, g.begin() + (a + 1) * w, v.vectors[3 * e + a]);
                }
                sink.add_entry(e, g.data());
            }
        };
    }
};

// This returns the TooLargeError message, or "not refused" if the call completes. Any other
// exception passes through.
std::string refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const zv::TooLargeError& e) {
        return e.what();
    }
    return "not refused";
}

}  // namespace

TEST(Gradients, TheFamilysScratchIsCountedForEachThreadBeforeAnyWork) {
    const zv_test::OwnedArrays data = random_structure(30, 2);
    zv::set_memory_budget(1'200'000'000);
    for (bool summed : {false, true}) {
        // 8e8 bytes of scratch a thread: one thread's fits the budget, two threads' do not.
        const auto run_on = [&](int32_t threads, int* prepared) {
            zv::GradientRequest request;
            request.width = kWidth;
            request.reach = kReach;
            request.num_threads = threads;
            request.summed = summed;
            // 1e8 scratch values per thread is 8e8 bytes. One thread fits under 1.2e9, while two
            // need 1.6e9.
            request.scratch_values_per_thread = 1e8L;
            zv::ComputeControl control;
            zv::GradientResult out;
            zv::run_with_call_team(threads, 1 << 20, [&] {
                out = zv::compute_atom_row_gradients(data.view(), control, request, CountedToyFamily{prepared});
            });
            return out;
        };
        int prepared = 0;
        const zv::GradientResult one = run_on(1, &prepared);
        // With one thread, the single structure is prepared once, and the gradients equal those of
        // the run without scratch.
        EXPECT_EQ(prepared, 1);
        EXPECT_EQ(zv_test::plain(one.gradients), zv_test::plain(run(data, summed, 1).gradients));
        prepared = 0;
        EXPECT_EQ(refusal_of([&] { (void)run_on(2, &prepared); }),
                  "gradients too large to hold: 2.0e8 values, 1.6e9 bytes, limit 1.2e9 bytes");
        // Zero preparations show the refusal comes before any family work.
        EXPECT_EQ(prepared, 0);
    }
    // The road of rows of one structure each counts it the same way.
    zv::GradientRequest request;
    request.width = kWidth;
    request.reach = kReach;
    request.num_threads = 2;
    request.scratch_values_per_thread = 1e8L;
    bool worked = false;
    EXPECT_EQ(refusal_of([&] {
                  zv::ComputeControl control;
                  zv::run_with_call_team(2, 1 << 20, [&] {
                      (void)zv::compute_structure_row_gradients(
                          data.view(), control, request,
                          [&](const zv::StructureBatch&, const zv::NeighborList&, int64_t, bool, double*, double*,
                              double*) { return worked = true; });
                  });
              }),
              "gradients too large to hold: 2.0e8 values, 1.6e9 bytes, limit 1.2e9 bytes");
    // The structure-row callback never ran, so that path also checks the scratch before doing any
    // work.
    EXPECT_FALSE(worked);
    zv::set_memory_budget(0);
}

TEST(Gradients, TheSummedLayoutCountsThePartialSumsOfItsBlocks) {
    // 40 atoms in a cell smaller than the reach: every block of 16 centres touches all of them, so its partial
    // holds 40 x 3 x width values beside the layout's (40 + 3 x 40 + 9) x width.
    const int64_t width = 2000;
    const zv_test::OwnedArrays data = random_structure(40, 8);
    const auto call = [&] {
        zv::GradientRequest request;
        request.width = width;
        request.reach = kReach;
        request.num_threads = 1;
        request.summed = true;
        zv::ComputeControl control;
        (void)zv::compute_atom_row_gradients(data.view(), control, request, WideFamily{width});
    };
    // With width 2000, the layout is 169 x 2000 = 338000 values and one block's partial is 40 x 3
    // x 2000 = 240000. The first budget leaves room for half a partial and is refused. The second
    // leaves room for one and a half partials and is accepted.
    const int64_t layout = (40 + 3 * 40 + 9) * width;
    const int64_t partial = 40 * 3 * width;
    zv::set_memory_budget(8 * (layout + partial / 2));
    EXPECT_EQ(refusal_of(call).rfind("gradients too large to hold: ", 0), 0u);
    // Counted close to what is held.
    zv::set_memory_budget(8 * (layout + 3 * partial / 2));
    EXPECT_EQ(refusal_of(call), "not refused");
    zv::set_memory_budget(0);
}
