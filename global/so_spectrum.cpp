#include "global/so_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/neighbors.hpp"
#include "global/so_spectrum_rows.hpp"
#include "global/structure_passes.hpp"

namespace zentravolix {

namespace {

// Parameters every check accepts can still ask for values beyond double range
// (neighbours much closer than the cut-off to each other, weights near the
// overflow limit): such a row ends the call instead of coming back.
constexpr const char* kNonFinite = "SO spectrum parameters give non-finite descriptors";

// Every image within the cut-off of a centre is searched. No lattice shifts
// are kept: the centre's own entry, the only one the kernels need them for,
// lies at distance 0, which both kernels skip.
constexpr bool kSoPruneImages = false;
constexpr bool kSoShifts = false;

bool sizes_valid(const SoSpectrumParameters& p) {
    if (p.n_max <= 0 || p.l_max < 0) {
        return false;
    }
    if (p.kind == kSoKindPower) {
        return p.l_max <= kSo3MaxL;
    }
    if (p.kind == kSoKindSnap) {
        return p.twojmax >= 0 && p.twojmax <= kSo4MaxTwoJ;
    }
    return p.l_max <= kSo4MaxTwoJ / 2;
}

}  // namespace

int32_t so_bispectrum_twoj(const SoSpectrumParameters& p) {
    return p.kind == kSoKindSnap ? std::max(p.twojmax, 0) : 2 * p.l_max;
}

int64_t so_spectrum_columns(const SoSpectrumParameters& p) {
    if (!sizes_valid(p)) {
        return 0;
    }
    if (p.kind == kSoKindPower) {
        // n_max beyond 16 is refused as a singular overlap; its width is never used.
        if (p.n_max > 16) {
            return 0;
        }
        const int64_t n = p.n_max;
        return n * (n + 1) / 2 * (static_cast<int64_t>(p.l_max) + 1);
    }
    return static_cast<int64_t>(bispectrum_index_list(so_bispectrum_twoj(p), p.diagonal, p.kind == kSoKindSnap).size());
}

void check_so_spectrum_parameters(const SoSpectrumParameters& p, int64_t n_atoms) {
    const bool finite = is_finite_value(p.cutoff) && is_finite_value(p.alpha) && is_finite_value(p.weight_scale) &&
                        is_finite_value(p.rfac0) && is_finite_value(p.rmin0) && is_finite_value(p.rcutfac);
    if (!finite || !(p.cutoff > 0.0) || !(p.alpha > 0.0) || !(p.rfac0 > 0.0) || !(p.rmin0 >= 0.0) ||
        !(p.rcutfac > 0.0) || !sizes_valid(p)) {
        throw_invalid("invalid SO spectrum descriptor parameters");
    }
    if (!p.neighbor_weights.empty() && static_cast<int64_t>(p.neighbor_weights.size()) != n_atoms) {
        throw_invalid("neighbor_weights must contain one value per atom");
    }
    if (p.neighbor_radii.empty()) {
        if (p.cutoff <= p.rmin0) {
            throw_invalid("cutoff must be larger than rmin0");
        }
    } else {
        if (static_cast<int64_t>(p.neighbor_radii.size()) != n_atoms) {
            throw_invalid("neighbor_radii must contain one value per atom");
        }
        double smallest = p.neighbor_radii[0];
        for (double radius : p.neighbor_radii) {
            if (!is_finite_value(radius) || !(radius > 0.0)) {
                throw_invalid("neighbor_radii must be finite and positive");
            }
            smallest = std::min(smallest, radius);
        }
        if (p.rmin0 >= 2.0 * smallest * p.rcutfac) {
            throw_invalid("neighbor radii and rcutfac must define a cutoff larger than rmin0");
        }
    }
    for (double weight : p.neighbor_weights) {
        if (!is_finite_value(weight)) {
            throw_invalid("neighbor_weights must be finite");
        }
    }
}

double so_search_cutoff(const SoSpectrumParameters& p) {
    if (p.kind == kSoKindPower || p.neighbor_radii.empty()) {
        return p.cutoff;
    }
    const double largest = *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
    return 2.0 * largest * p.rcutfac;
}

SoSpectrumPrepared prepare_so_spectrum(const StructureBatch& batch, const SoSpectrumParameters& p) {
    // The tables of the largest orders take seconds to build: a search that
    // could never be held is refused before them.
    check_neighbor_search(batch, kSoPruneImages, kSoShifts, so_search_cutoff(p));
    SoSpectrumPrepared prepared;
    if (p.kind == kSoKindPower) {
        prepared.power = so3_radial_tables(p.n_max, p.l_max, p.cutoff, p.alpha);
    } else {
        prepared.bispectrum = make_bispectrum_plan(so_bispectrum_twoj(p), p.diagonal, p.kind == kSoKindSnap);
    }
    return prepared;
}

void compute_so_spectrum_rows(const StructureBatch& batch, ComputeControl& control, const SoSpectrumParameters& p,
                              const SoSpectrumPrepared& prepared, double* out) {
    const int64_t width = so_spectrum_columns(p);
    // Each thread's scratch, reused from atom to atom.
    struct Scratch {
        So3Workspace power;
        BispectrumWorkspace bispectrum;
    };
    const auto make_scratch = [&] {
        Scratch w;
        w.power.control = &control;
        w.bispectrum.control = &control;
        return w;
    };
    // Several structures: one thread a structure. One structure: its atoms
    // over the threads. Every row depends on its own atom alone (neighbour
    // indices, and so the per-atom lists, are the batch's on both roads).
    run_structure_passes(
        batch, control,
        StructurePass{.search = true, .cutoff = so_search_cutoff(p), .shifts = kSoShifts, .min_items_per_thread = 16}, make_scratch,
        [](int64_t atoms) { return atoms; },
        [&](int64_t s, int64_t k, const StructureNeighbors& neighbours, Scratch& w, bool) {
            const int64_t i = batch.offsets[s] + k;
            const NeighborView view = neighbours.of(i);
            double* row = out + i * width;
            if (prepared.power) {
                so3_power_spectrum(batch, view, i, *prepared.power, p.weight_on, w.power, row);
            } else {
                bispectrum_row(batch, view, i, p, *prepared.bispectrum, w.bispectrum, row);
            }
            require_finite_row(row, width, kNonFinite);
        },
        [](int64_t, bool) {});
}

}  // namespace zentravolix
