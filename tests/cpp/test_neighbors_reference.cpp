// The search against a plain transcription of the procedure that fixes the
// order of every row: atoms moved into the cell when they lie more than a
// cell apart, every image stored, a dense grid, every centre scanned in the
// 3 x 3 x 3 block. The fast search leaves out images and bins no
// centre can use; the lists must still agree bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/neighbors.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

using Batch = zv_test::OwnedArrays;
using zv_test::cartesian;

struct Image {
    int32_t atom;
    int32_t shift[3];
    double p[3];
};

zv::NeighborList plain_search(const Batch& batch, bool prune, double cutoff) {
    const double* c = batch.cells.data();
    // searched is a working copy, so atoms can be moved without touching the batch; pos points
    // into it, so every later read through pos sees the moved positions, while batch.positions
    // keeps the originals.
    std::vector<double> searched = batch.positions;
    const double* pos = searched.data();
    const int64_t n = static_cast<int64_t>(batch.numbers.size());
    const double det = zv::cell_determinant(c);
    const double a[3] = {c[0], c[1], c[2]};
    const double b[3] = {c[3], c[4], c[5]};
    const double cc[3] = {c[6], c[7], c[8]};
    auto cross = [](const double* u, const double* v, double* out) {
        out[0] = u[1] * v[2] - u[2] * v[1];
        out[1] = u[2] * v[0] - u[0] * v[2];
        out[2] = u[0] * v[1] - u[1] * v[0];
    };
    // The rows of recip are the reciprocal vectors (without 2π), scaled by the cell determinant so
    // that recip[i]·a_j is 1 for i == j and 0 otherwise; frac then gives a point's fractional
    // coordinate along a, b or c.
    double recip[3][3];
    cross(b, cc, recip[0]);
    cross(cc, a, recip[1]);
    cross(a, b, recip[2]);
    for (auto& r : recip) {
        for (double& x : r) {
            x /= det;
        }
    }
    // The parentheses fix the order of the floating-point additions, which matters because the
    // lists are compared exactly, not within a tolerance.
    auto frac = [&](int axis, const double* r) {
        return (recip[axis][0] * r[0] + recip[axis][1] * r[1]) + recip[axis][2] * r[2];
    };
    // Atoms spread over more than one cell along an axis are moved into the
    // cell along it by whole lattice vectors (floor of the fractional
    // coordinate); the entries' shifts take the moves back. Atoms within one
    // cell are searched as given.
    std::vector<int32_t> moved(static_cast<std::size_t>(3 * n), 0);
    // The spread is measured on the original positions, so a move along one axis does not change
    // the test on another.
    for (int axis = 0; axis < 3; ++axis) {
        double lo = 1e300;
        double hi = -1e300;
        for (int64_t j = 0; j < n; ++j) {
            lo = std::min(lo, frac(axis, batch.positions.data() + 3 * j));
            hi = std::max(hi, frac(axis, batch.positions.data() + 3 * j));
        }
        // This holds only when hi - lo > 1. Fractions from -1.5 to 2.5 give ceil(4) - 1 = 3, so
        // each atom is moved by the floor of its fraction: -1.2 gives -2 and lands at 0.8. A
        // spread of 0.1 to 0.9, or exactly 1, gives 0 and moves nothing.
        if (std::ceil(hi - lo) - 1.0 > 0.0) {
            for (int64_t j = 0; j < n; ++j) {
                moved[3 * j + axis] = static_cast<int32_t>(std::floor(frac(axis, batch.positions.data() + 3 * j)));
            }
        }
    }
    for (int64_t j = 0; j < n; ++j) {
        const double t[3] = {static_cast<double>(moved[3 * j]), static_cast<double>(moved[3 * j + 1]),
                             static_cast<double>(moved[3 * j + 2])};
        // Unmoved atoms keep the copied coordinates untouched, so their positions carry no
        // rounding from subtracting a zero shift.
        if (t[0] != 0.0 || t[1] != 0.0 || t[2] != 0.0) {
            for (int d = 0; d < 3; ++d) {
                searched[3 * j + d] = batch.positions[3 * j + d] - ((t[0] * a[d] + t[1] * b[d]) + t[2] * cc[d]);
            }
        }
    }
    int32_t range[3];
    for (int axis = 0; axis < 3; ++axis) {
        const double* v = recip[axis];
        // The norm of a reciprocal vector is one over the spacing of the lattice planes, so cutoff
        // * norm is the cutoff in fractional units. For the cubic cell of side 6 with cutoff 4,
        // this is 0.667, floor(1.667) = 1, and shifts run from -1 to 1.
        const double norm = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
        double lo = 1e300;
        double hi = -1e300;
        for (int64_t j = 0; j < n; ++j) {
            lo = std::min(lo, frac(axis, pos + 3 * j));
            hi = std::max(hi, frac(axis, pos + 3 * j));
        }
        // Atoms spread over more than one cell along the axis widen the
        // range by the part of the spread beyond one cell; a spread of at
        // most one leaves the plain rule, which already finds every image.
        const double widening = std::max(0.0, std::ceil(hi - lo) - 1.0);
        range[axis] = static_cast<int32_t>(std::floor(cutoff * norm + 1.0) + widening);
    }

    std::vector<Image> images;
    // The unpruned branch stores every shift in range for every atom, with sa outermost and atoms
    // innermost. This order fixes the order of images within each bin, and so the order of each
    // row.
    if (!prune) {
        for (int32_t sa = -range[0]; sa <= range[0]; ++sa) {
            for (int32_t sb = -range[1]; sb <= range[1]; ++sb) {
                for (int32_t sc = -range[2]; sc <= range[2]; ++sc) {
                    for (int64_t j = 0; j < n; ++j) {
                        Image im{static_cast<int32_t>(j), {sa, sb, sc}, {}};
                        for (int d = 0; d < 3; ++d) {
                            im.p[d] = pos[3 * j + d] + ((sa * a[d] + sb * b[d]) + sc * cc[d]);
                        }
                        images.push_back(im);
                    }
                }
            }
        }
    } else {
        // The pruned branch stores the unshifted atoms first, then walks the shifts downward from
        // +range, skipping zero. It keeps an image only if it lies strictly within the cutoff of
        // some atom in the cell. Positions come from fraction plus shift rather than from adding
        // lattice vectors, which rounds differently from the unpruned branch.
        for (int64_t j = 0; j < n; ++j) {
            images.push_back({static_cast<int32_t>(j), {0, 0, 0}, {pos[3 * j], pos[3 * j + 1], pos[3 * j + 2]}});
        }
        for (int32_t ta = range[0]; ta >= -range[0]; --ta) {
            for (int32_t tb = range[1]; tb >= -range[1]; --tb) {
                for (int32_t tc = range[2]; tc >= -range[2]; --tc) {
                    if (ta == 0 && tb == 0 && tc == 0) {
                        continue;
                    }
                    for (int64_t j = 0; j < n; ++j) {
                        const double fa = frac(0, pos + 3 * j) + ta;
                        const double fb = frac(1, pos + 3 * j) + tb;
                        const double fc = frac(2, pos + 3 * j) + tc;
                        Image im{static_cast<int32_t>(j), {ta, tb, tc}, {}};
                        for (int d = 0; d < 3; ++d) {
                            im.p[d] = (fa * a[d] + fb * b[d]) + fc * cc[d];
                        }
                        bool near = false;
                        // The scan stops at the first atom found near enough.
                        for (int64_t l = 0; l < n && !near; ++l) {
                            const double dx = im.p[0] - pos[3 * l];
                            const double dy = im.p[1] - pos[3 * l + 1];
                            const double dz = im.p[2] - pos[3 * l + 2];
                            near = std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
                        }
                        if (near) {
                            images.push_back(im);
                        }
                    }
                }
            }
        }
    }

    double lower[3];
    double width[3];
    int32_t count[3];
    // The grid spans all images, padded by 1e-10 on each side. There are floor(extent / cutoff)
    // bins, but at least 1, and each is at least one cutoff wide, so any pair within the cutoff
    // lies in the same or adjacent bins. An extent of 20 with cutoff 3 gives q = 6.67, 6 bins of
    // width 3.33; an extent below the cutoff gives one bin of width cutoff.
    for (int d = 0; d < 3; ++d) {
        double lo = images[0].p[d];
        double hi = images[0].p[d];
        for (const Image& im : images) {
            lo = std::min(lo, im.p[d]);
            hi = std::max(hi, im.p[d]);
        }
        lower[d] = lo - 1e-10;
        const double extent = (hi + 1e-10) - lower[d];
        const double q = extent / cutoff;
        // A q too large for int32 also falls back to a single bin.
        count[d] = (q >= 1.0 && q < 2147483648.0) ? static_cast<int32_t>(q) : 1;
        width[d] = std::max(extent / count[d], cutoff);
    }
    // The bin index along d is truncated, then clamped to [0, count - 1]. A huge t is capped
    // before the conversion to int64.
    auto coord = [&](const double* p, int d) {
        const double t = (p[d] - lower[d]) / width[d];
        const int64_t k = t >= 2147483647.0 ? 2147483647 : static_cast<int64_t>(std::trunc(t));
        return std::clamp<int64_t>(k, 0, count[d] - 1);
    };
    // The flat index is x + count0 * (y + count1 * z), with x varying fastest. Images are appended
    // in storage order, so each bin lists them in that order.
    const int64_t bins = static_cast<int64_t>(count[0]) * count[1] * count[2];
    std::vector<std::vector<int64_t>> binned(static_cast<std::size_t>(bins));
    for (std::size_t k = 0; k < images.size(); ++k) {
        const double* p = images[k].p;
        binned[coord(p, 0) + count[0] * (coord(p, 1) + count[1] * coord(p, 2))].push_back(static_cast<int64_t>(k));
    }

    zv::NeighborList list;
    list.cutoff = cutoff;
    list.offsets.push_back(0);
    // For each atom the scan covers the 3 x 3 x 3 block of bins around its own, with z outermost
    // and x innermost, clamped at the grid edges and not wrapped. The unshifted image of the atom
    // itself has d2 = 0 and is kept.
    for (int64_t i = 0; i < n; ++i) {
        const double* r = pos + 3 * i;
        const int64_t bx = coord(r, 0);
        const int64_t by = coord(r, 1);
        const int64_t bz = coord(r, 2);
        for (int64_t z = std::max<int64_t>(bz - 1, 0); z <= std::min<int64_t>(bz + 1, count[2] - 1); ++z) {
            for (int64_t y = std::max<int64_t>(by - 1, 0); y <= std::min<int64_t>(by + 1, count[1] - 1); ++y) {
                for (int64_t x = std::max<int64_t>(bx - 1, 0); x <= std::min<int64_t>(bx + 1, count[0] - 1); ++x) {
                    for (int64_t k : binned[x + count[0] * (y + count[1] * z)]) {
                        const Image& im = images[k];
                        const double dx = im.p[0] - r[0];
                        const double dy = im.p[1] - r[1];
                        const double dz = im.p[2] - r[2];
                        const double d2 = (dx * dx + dy * dy) + dz * dz;
                        if (d2 <= cutoff * cutoff) {
                            list.neighbors.push_back(im.atom);
                            for (int d = 0; d < 3; ++d) {
                                // The image of j sits at orig_j - m_j L + s L, and the centre at
                                // orig_i - m_i L. Their difference is orig_j - orig_i + (s + m_i -
                                // m_j) L, so the recorded shift refers to the original positions.
                                // For example, s = 1, m_i = 0, m_j = -2 gives 3.
                                list.shifts.push_back(im.shift[d] + moved[3 * i + d] - moved[3 * im.atom + d]);
                            }
                            // Vectors and squared distances come from the moved positions, as
                            // image minus centre.
                            list.vectors.insert(list.vectors.end(), {dx, dy, dz});
                            list.squared_distances.push_back(d2);
                        }
                    }
                }
            }
        }
        // Row i holds the entries from offsets[i] up to but not including offsets[i + 1]; the list
        // starts with a 0.
        list.offsets.push_back(static_cast<int64_t>(list.neighbors.size()));
    }
    return list;
}

// A shape is one test case: a base cell, a cutoff, the range the fractional coordinates are drawn
// from, and the atom count.
struct Shape {
    const char* name;
    std::array<double, 9> cell;
    double cutoff;
    double lo;  // fractional coordinates drawn from [lo, hi)
    double hi;
    int n;      // 0: the four sites of a face-centred cell, on the faces of the cell
};

// Shown in test output instead of a byte dump.
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

// Fractional 0 and 1/2: atoms on the faces of a skewed cell, whose computed
// fractional coordinates come out as tiny negative numbers.
const double kFaceSites[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};

class PlainSearch : public ::testing::TestWithParam<Shape> {};

// The fixed seed makes the three jittered cells and their atoms the same on every run. Each is
// compared for both prune settings and three thread counts, and every array must be exactly equal.
TEST_P(PlainSearch, SameRowsInTheSameOrder) {
    const Shape& s = GetParam();
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> u(s.lo, s.hi);
    std::uniform_real_distribution<double> jitter(-0.03, 0.03);
    for (int trial = 0; trial < 3; ++trial) {
        std::array<double, 9> cell = s.cell;
        // Each entry moves by up to ±0.03 * (1 + |x|), so zero entries move too; an entry of 6
        // moves by up to ±0.21.
        for (double& x : cell) {
            x += jitter(rng) * (1.0 + std::fabs(x));
        }
        std::vector<std::array<double, 3>> atoms;
        // A count of 0 places one atom on each of the four face sites instead of drawing random
        // ones.
        for (int j = 0; j < (s.n == 0 ? 4 : s.n); ++j) {
            const double f[3] = {s.n == 0 ? kFaceSites[j][0] : u(rng), s.n == 0 ? kFaceSites[j][1] : u(rng),
                                 s.n == 0 ? kFaceSites[j][2] : u(rng)};
            atoms.push_back(cartesian(cell, f));
        }
        Batch b;
        b.add(cell, atoms);
        for (bool prune : {false, true}) {
            const zv::NeighborList expected = plain_search(b, prune, s.cutoff);
            // One expected list serves every thread count, so the search result must not depend on
            // the number of threads.
            for (int32_t threads : {1, 0, 3}) {
                const zv::NeighborList got = zv::build_batch_neighbor_list(b.view(), nullptr, threads, prune, true,
                                                                           s.cutoff);
                const std::string what = std::string(s.name) + (prune ? " pruned" : "") + " threads " +
                                         std::to_string(threads) + " trial " + std::to_string(trial);
                EXPECT_EQ(got.offsets, expected.offsets) << what;
                EXPECT_EQ(got.neighbors, expected.neighbors) << what;
                EXPECT_EQ(got.shifts, expected.shifts) << what;
                EXPECT_EQ(got.vectors, expected.vectors) << what;
                EXPECT_EQ(got.squared_distances, expected.squared_distances) << what;
            }
        }
    }
}

// The vacuum shapes crowd a few atoms into a corner of a huge cell, the corner one straddling the
// origin. The unwrapped shapes draw fractions spread over several cells, so atoms are moved before
// the search.
INSTANTIATE_TEST_SUITE_P(
    Cells, PlainSearch,
    ::testing::Values(Shape{"cubic", {6, 0, 0, 0, 6, 0, 0, 0, 6}, 4.0, 0.0, 1.0, 20},
                      Shape{"triclinic", {5, 0.4, -0.3, -1.2, 4.6, 0.5, 0.8, -1.1, 5.2}, 3.6, 0.0, 1.0, 25},
                      Shape{"short", {2.1, 0.2, 0, -0.3, 1.8, 0.1, 0.2, 0.3, 2.4}, 4.0, 0.0, 1.0, 6},
                      Shape{"skewed", {4, 0, 0, 3.7, 0.45, 0, 3.6, 0.3, 0.5}, 3.0, 0.0, 1.0, 5},
                      Shape{"thin", {11, 0.1, 0, 0.2, 1.9, 0, 0, -0.1, 2.3}, 3.0, 0.0, 1.0, 8},
                      Shape{"large", {27, 0, 0, 0, 25, 0, 0, 0, 29}, 3.0, 0.0, 1.0, 1300},
                      Shape{"vacuum", {150, 0, 0, 0, 140, 0, 0, 0, 160}, 3.0, 0.0, 0.03, 20},
                      Shape{"vacuum corner", {150, 0, 0, 0, 140, 0, 0, 0, 160}, 3.0, -0.01, 0.01, 20},
                      Shape{"face sites", {4, 0.3, -0.4, 0.7, 3.8, 0.2, -0.6, 0.5, 4.1}, 5.0, 0.0, 0.0, 0},
                      Shape{"face sites skewed", {3, 0, 0, 2.6, 0.9, 0, 2.4, 0.5, 0.8}, 3.0, 0.0, 0.0, 0},
                      Shape{"unwrapped", {5, 0.4, -0.3, -1.2, 4.6, 0.5, 0.8, -1.1, 5.2}, 3.6, -1.5, 2.5, 20},
                      Shape{"unwrapped skewed", {4, 0, 0, 3.7, 0.45, 0, 3.6, 0.3, 0.5}, 3.0, -2.0, 1.3, 5}),
    [](const auto& info) {
        // Spaces become underscores because GoogleTest parameter names may hold only letters,
        // digits and underscores.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

}  // namespace
