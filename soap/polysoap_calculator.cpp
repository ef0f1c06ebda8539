/*
 * Computes one normalised PolySOAP power-spectrum row per central atom of a batch of structures.
 * compute_rows builds a shared read-only PolySoapContext (species bases, channel offsets, harmonic
 * norms and compression plan) and a neighbour list, then runs compute_centre on threads, each with
 * its own lazily built PolySoapWorkspace. compute_centre clears the coefficient block, adds the
 * centre's own density and each neighbour's through expand_neighbor, contracts channel pairs into
 * raw invariants, maps them through the plan to features and divides by the row's norm.
 * validate_poly_soap_options holds the option checks the rest of the file relies on.
 */
#include "soap/polysoap_calculator.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "core/numbers.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "soap/harmonics.hpp"
#include "soap/polysoap_radial.hpp"

namespace zentravolix {

namespace {

// Throws through throw_invalid with the given message when the condition fails; otherwise returns
// without effect.
void require(bool condition, const char* message) {
    if (!condition) {
        throw_invalid(message);
    }
}

bool positive_finite(double v) { return is_finite_value(v) && v > 0.0; }

// Rejects a per-species list whose length differs from the species count or that holds a NaN or
// infinity; the message names the offending option.
void check_per_species_values(const std::vector<double>& values, std::size_t species, const char* name) {
    if (values.size() != species) {
        throw_invalid((std::string("PolySOAP ") + name + " must have one value per species").c_str());
    }
    for (double v : values) {
        if (!is_finite_value(v)) {
            throw_invalid((std::string("PolySOAP ") + name + " must be finite").c_str());
        }
    }
}

// 1/sqrt 2, used to split a real harmonic pair into one complex harmonic.
constexpr double kHalfSqrt2 = 0.7071067811865476;

// Everything the structure body reads, built once per call.
struct PolySoapContext {
    const PolySoapOptions* options = nullptr;
    SpeciesIndexMap species_map;
    std::vector<char> central;  // per species
    std::vector<PolySoapSpeciesBasis> bases;
    // Prefix sums of alpha_max: species s owns block rows starts[s] .. starts[s+1] - 1, and
    // starts[S] is the channel count.
    std::vector<int64_t> starts;  // S + 1
    int64_t channels = 0;
    // One slot per (l, m) with 0 <= m <= l, that is L(L+1)/2; l's slots start at l(l+1)/2.
    int32_t slots = 0;
    int32_t max_alpha = 0;
    // One value per channel pair a <= b and per degree: channels(channels+1)/2 times L.
    int64_t raw_count = 0;
    std::vector<double> harmonic_norms;  // L x L, row l, column m <= l
    PolySoapCompressionPlan plan;
};

// Scratch of one thread for one call.
struct PolySoapWorkspace {
    std::vector<double> block_re, block_im;  // channels x slots
    std::vector<double> radial, radial_work;
    std::vector<double> y_re, y_im, smearing;
    std::vector<double> harmonics, scratch_a, scratch_b;
    std::vector<double> raw;

    // Sizes every buffer from the context so that no later step reallocates; the two largest
    // arrays are resized inside holding with their element sizes.
    void prepare(const PolySoapContext& ctx) {
        const int32_t L = ctx.options->l_max + 1;
        const std::size_t block = to_size(ctx.channels) * static_cast<std::size_t>(ctx.slots);
        holding({"PolySOAP workspace", "values", 2 * sizeof(double)}, static_cast<long double>(block), [&] {
            block_re.resize(block);
            block_im.resize(block);
        });
        radial.resize(static_cast<std::size_t>(ctx.max_alpha));
        radial_work.resize(3 * static_cast<std::size_t>(ctx.max_alpha) + 8);
        y_re.resize(static_cast<std::size_t>(ctx.slots));
        y_im.resize(static_cast<std::size_t>(ctx.slots));
        smearing.resize(static_cast<std::size_t>(L));
        harmonics.resize(static_cast<std::size_t>(L) * L);
        scratch_a.resize(static_cast<std::size_t>(L) * L);
        scratch_b.resize(static_cast<std::size_t>(L) * L);
        holding({"PolySOAP workspace", "values", sizeof(double)}, static_cast<long double>(ctx.raw_count),
                [&] { raw.resize(to_size(ctx.raw_count)); });
    }
};

// One slot per thread of the call's regions; a thread fills and uses only
// the slot of its own number, and everything is freed when the call ends.
class PolySoapScratch {
public:
    PolySoapScratch(const PolySoapContext& ctx, int slots) : ctx_(ctx), slots_(static_cast<std::size_t>(slots)) {}

    // Builds and prepares a thread's workspace on its first request and reuses it afterwards; a
    // thread number outside the slots given at construction is a logic error, not a silent
    // overrun.
    PolySoapWorkspace& of_thread(int thread) {
        if (thread < 0 || static_cast<std::size_t>(thread) >= slots_.size()) {
            throw std::logic_error("PolySOAP thread number outside its scratch");
        }
        std::unique_ptr<PolySoapWorkspace>& slot = slots_[static_cast<std::size_t>(thread)];
        if (!slot) {
            slot = std::make_unique<PolySoapWorkspace>();
            slot->prepare(ctx_);
        }
        return *slot;
    }

private:
    const PolySoapContext& ctx_;
    std::vector<std::unique_ptr<PolySoapWorkspace>> slots_;
};

// Adds the smeared density of one atom (or of the centre itself) of species
// s at `vector` from the centre to the coefficient block.
void expand_neighbor(const PolySoapContext& ctx, PolySoapWorkspace& ws, int32_t s, const double* vector,
                     bool centre, double r) {
    const PolySoapOptions& o = *ctx.options;
    const PolySoapSpeciesBasis& basis = ctx.bases[static_cast<std::size_t>(s)];
    // A false result means this atom adds nothing, so the block is left unchanged.
    if (!poly_soap_radial(o, basis, s, r, centre, ws.radial.data(), ws.radial_work.data())) {
        return;
    }
    const int32_t l_max = o.l_max;
    // The angular width grows linearly with distance; at r = 0 it is atom_sigma_t[s], which
    // validation keeps positive, so A and zeta stay finite for the centre.
    const double sigma_t = o.atom_sigma_t_scaling[s] * r + o.atom_sigma_t[s];
    const double A = (o.rcut_hard * o.rcut_hard) / (sigma_t * sigma_t);
    const double zeta = r / sigma_t;
    poly_soap_smearing(l_max, zeta * zeta, ws.smearing.data());
    double ux = 0.0, uy = 0.0, uz = 1.0;
    // The centre, and any atom closer than 1e-14, takes the z axis as direction so no division by
    // zero occurs; with r near zero the smearing argument zeta is near zero too.
    if (!(r < 1e-14)) {
        ux = vector[0] / r;
        uy = vector[1] / r;
        uz = vector[2] / r;
    }
    double* harm = ws.harmonics.data();
    soap_solid_harmonics(l_max, ctx.harmonic_norms.data(), ux, uy, uz, harm, ws.scratch_a.data(),
                         ws.scratch_b.data());
    // Complex Y_lm for m >= 0, conjugated, from the real harmonics:
    // conj(Y_lm) = (Y_{l,m} - i Y_{l,-m}) / sqrt 2 for m > 0.
    for (int32_t l = 0; l <= l_max; ++l) {
        const double scale = A * ws.smearing[l];
        // slot0 indexes this degree's m = 0 slot in y_re/y_im; row indexes S_l0 in harm, whose m >
        // 0 entries lie at row - m and m < 0 at row + m. For l = 2: slot0 = 3, row = 6, and m = 1
        // reads harm[5] and harm[7].
        const int32_t slot0 = l * (l + 1) / 2;
        const int32_t row = l * l + l;
        ws.y_re[slot0] = scale * harm[row];
        ws.y_im[slot0] = 0.0;
        for (int32_t m = 1; m <= l; ++m) {
            ws.y_re[slot0 + m] = (scale * kHalfSqrt2) * harm[row - m];
            ws.y_im[slot0 + m] = -(scale * kHalfSqrt2) * harm[row + m];
        }
    }
    const int32_t slots = ctx.slots;
    const int64_t first = ctx.starts[static_cast<std::size_t>(s)];
    // Each radial coefficient k scales the whole angular vector into block row starts[s] + k, so
    // atoms of one species all add into the same alpha_max rows.
    for (int32_t k = 0; k < basis.alpha_max; ++k) {
        const double w = ws.radial[k] * kFourPi;
        double* re = ws.block_re.data() + to_size(first + k) * slots;
        double* im = ws.block_im.data() + to_size(first + k) * slots;
        for (int32_t slot = 0; slot < slots; ++slot) {
            re[slot] += w * ws.y_re[slot];
            im[slot] += w * ws.y_im[slot];
        }
    }
}

// The row of central atom j (batch index) of species s.
void compute_centre(const PolySoapContext& ctx, PolySoapWorkspace& ws, const StructureBatch& batch,
                    const NeighborList& list, int64_t j, int32_t s, double* row, const ComputeControl& control) {
    const PolySoapOptions& o = *ctx.options;
    // The block accumulates across calls of expand_neighbor, so it must start at zero for each
    // centre.
    std::fill(ws.block_re.begin(), ws.block_re.end(), 0.0);
    std::fill(ws.block_im.begin(), ws.block_im.end(), 0.0);
    const double origin[3] = {0.0, 0.0, 0.0};
    // The centre contributes its own density at the origin, flagged so the radial part can treat
    // it apart from neighbours.
    expand_neighbor(ctx, ws, s, origin, true, 0.0);

    const NeighborView view = neighbors_of(list, j);
    for (int64_t k = 0; k < view.count; ++k) {
        // A centre may have a great many neighbours (a thin cell).
        throw_if_cancelled_at(&control, k);
        // A centre's own image is skipped here because the centre was already added above.
        if (is_self_image(view.neighbors, view.shifts, k, j)) {
            continue;
        }
        const int32_t z = batch.numbers[view.neighbors[k]];
        const int32_t other = ctx.species_map.at(z);
        // The clamp keeps a slightly negative squared distance from producing NaN.
        const double r = std::sqrt(std::max(view.squared_distances[k], 0.0));
        expand_neighbor(ctx, ws, other, view.vectors + 3 * k, false, r);
    }

    const PolySoapSpeciesBasis& basis = ctx.bases[static_cast<std::size_t>(s)];
    // With the tabulated basis and a non-zero central weight, an extra term goes only to slot 0 (l
    // = 0, m = 0) of each of the centre species' rows; t is row k of the orthonormaliser applied
    // to the central overlaps.
    if (o.basis == 1 && o.central_weight[s] != 0.0) {
        const double sr = o.atom_sigma_r[s];
        const double st0 = o.atom_sigma_t[s];
        const double rh = o.rcut_hard;
        // 0.7978845608028654 is sqrt(2 / pi), 3.5449077018110318 2 sqrt(pi), 1.3313353638003897 pi^(1/4).
        double h = 1.0;
        if (o.radial_enhancement == 1) {
            h = (0.7978845608028654 * sr) / rh;
        } else if (o.radial_enhancement == 2) {
            h = (sr * sr) / (rh * rh);
        }
        const double G = (std::pow(rh, 3) * ((((h * o.central_weight[s]) * 3.5449077018110318) *
                                              1.3313353638003897) *
                                             std::sqrt(0.5 * sr))) /
                         ((st0 * st0) * sr);
        const int32_t M = basis.alpha_max;
        const int64_t first = ctx.starts[static_cast<std::size_t>(s)];
        for (int32_t k = 0; k < M; ++k) {
            double t = 0.0;
            for (int32_t i = 0; i < M; ++i) {
                t += basis.central_overlaps[i] * basis.orthonormaliser[static_cast<std::size_t>(k) * M + i];
            }
            ws.block_re[to_size(first + k) * ctx.slots] += t * G;
        }
    }

    // Raw power spectrum over channel pairs i <= j; the m < 0 terms enter
    // through the factor 2 on m >= 1.
    const int64_t N = ctx.channels;
    const int32_t slots = ctx.slots;
    const int32_t l_max = o.l_max;
    double* raw = ws.raw.data();
    int64_t index = 0;
    for (int64_t a = 0; a < N; ++a) {
        const double* ar = ws.block_re.data() + to_size(a) * slots;
        const double* ai = ws.block_im.data() + to_size(a) * slots;
        for (int64_t b = a; b < N; ++b) {
            const double* br = ws.block_re.data() + to_size(b) * slots;
            const double* bi = ws.block_im.data() + to_size(b) * slots;
            // Off-diagonal pairs are weighted by sqrt 2 so that the later sum of squares counts
            // each unordered pair as both orderings.
            const double w = a == b ? 1.0 : 1.4142135623730951;
            for (int32_t l = 0; l <= l_max; ++l) {
                const int32_t base = l * (l + 1) / 2;
                // Adding 0.0 turns a -0.0 product sum into +0.0.
                double acc = w * (ar[base] * br[base] + ai[base] * bi[base]) + 0.0;
                for (int32_t m = 1; m <= l; ++m) {
                    acc += (w + w) * (ar[base + m] * br[base + m] + ai[base + m] * bi[base + m]);
                }
                // Values are stored pair by pair, degree fastest: for 2 channels and L = 2 the
                // order is (0,0,l0),(0,0,l1),(0,1,l0),(0,1,l1),(1,1,l0),(1,1,l1), six values in
                // all.
                raw[index++] = acc;
            }
        }
    }

    const PolySoapCompressionPlan& plan = ctx.plan;
    const int64_t F = plan.features();
    double ss = 0.0;
    for (int64_t f = 0; f < F; ++f) {
        double value = 0.0;
        // The plan is a sparse matrix by rows: feature f sums raw[index[e]] * weight[e] over e
        // from begin[f] to begin[f + 1].
        for (int64_t e = plan.begin[f]; e < plan.begin[f + 1]; ++e) {
            value += raw[plan.index[e]] * plan.weight[e];
        }
        row[f] = value;
        ss += value * value;
    }
    // Options the checks accept can still leave double precision (widths
    // near the underflow limit, weights near the overflow limit); such a
    // row is refused rather than returned as NaN or silently zeroed.
    if (!is_finite_value(ss)) {
        throw_invalid("PolySOAP parameters give non-finite features");
    }
    double norm = std::sqrt(ss);
    // A row whose norm is below 1e-5 is left unscaled rather than inflated by a tiny divisor.
    if (norm < 1e-5) {
        norm = 1.0;
    }
    for (int64_t f = 0; f < F; ++f) {
        row[f] /= norm;
    }
}

}  // namespace

// Checks every option the computation reads and throws an invalid-argument error with a specific
// message on the first failure; nothing is changed.
void validate_poly_soap_options(const PolySoapOptions& o) {
    const std::size_t S = o.species.size();
    require(S != 0 && o.alpha_max.size() == S, "PolySOAP species and alpha_max must have the same non-zero length");
    require(o.l_max >= 0 && o.l_max <= 20 && positive_finite(o.rcut_hard) && positive_finite(o.rcut_soft) &&
                o.rcut_soft <= o.rcut_hard && positive_finite(o.nf) && (o.basis == 0 || o.basis == 1) &&
                o.radial_enhancement >= 0 && o.radial_enhancement <= 2,
            "invalid PolySOAP parameters");
    // The tabulated basis admits alpha_max up to 11, the other basis up to 10, and each species
    // needs at least 1.
    const int32_t largest = o.basis == 1 ? 11 : 10;
    for (int32_t m : o.alpha_max) {
        require(m >= 1 && m <= largest, "PolySOAP alpha_max exceeds the upstream stable range");
    }
    check_per_species_values(o.atom_sigma_r, S, "atom_sigma_r");
    check_per_species_values(o.atom_sigma_r_scaling, S, "atom_sigma_r_scaling");
    check_per_species_values(o.atom_sigma_t, S, "atom_sigma_t");
    check_per_species_values(o.atom_sigma_t_scaling, S, "atom_sigma_t_scaling");
    check_per_species_values(o.amplitude_scaling, S, "amplitude_scaling");
    check_per_species_values(o.central_weight, S, "central_weight");
    for (std::size_t s = 0; s < S; ++s) {
        // The widths at the cutoff, the largest distance any neighbour has.
        const double radial_far = o.atom_sigma_r_scaling[s] * o.rcut_hard + o.atom_sigma_r[s];
        const double angular_far = o.rcut_hard * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s];
        require(o.atom_sigma_r[s] > 0.0 && o.atom_sigma_t[s] > 0.0 && positive_finite(radial_far) &&
                    positive_finite(angular_far) && o.amplitude_scaling[s] >= 0.0,
                "PolySOAP species parameters must remain positive and finite");
    }
    const PolySoapCompressionKind kind = poly_soap_compression_kind(normalize_option_text(o.compression));
    require(kind.kind != PolySoapCompression::invalid,
            "PolySOAP compression must be empty, trivial, or 0_0 through 2_2");
    // The reduced compressions combine channels across species, so every species must have the
    // same number of radial channels.
    if (kind.kind == PolySoapCompression::reduced) {
        for (int32_t m : o.alpha_max) {
            require(m == o.alpha_max[0], "PolySOAP 0_0 through 2_2 compression requires equal alpha_max");
        }
    }
    const std::unordered_set<int32_t> known(o.species.begin(), o.species.end());
    for (int32_t z : o.central_species) {
        require(known.count(z) != 0, "PolySOAP central_species must be contained in species");
    }
}

// Writes row j of F features at out + j * F for each central atom j; rows of atoms whose species
// is not central are not written.
void PolySoapCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* out) const {
    const PolySoapOptions& o = options_;
    // The neighbour search needs offsets that describe the arrays and finite
    // positions; refuse anything else with the batch messages.
    require_batch_offsets(batch);
    require_finite_positions(batch);
    // With no atoms there is nothing to compute, but every structure still counts as completed for
    // the control's progress.
    if (batch.n_atoms == 0) {
        control.add_completed(batch.n_structures);
        return;
    }

    PolySoapContext ctx;
    ctx.options = &o;
    ctx.plan = build_poly_soap_plan(o);
    const int64_t F = ctx.plan.features();
    ctx.species_map = build_species_index(o.species);
    const std::size_t S = o.species.size();
    // An empty central_species list makes every species a centre; otherwise only the listed
    // species are, and species_map.at finds them because validation requires them to be known.
    ctx.central.assign(S, o.central_species.empty() ? 1 : 0);
    for (int32_t z : o.central_species) {
        ctx.central[static_cast<std::size_t>(ctx.species_map.at(z))] = 1;
    }
    ctx.bases.reserve(S);
    ctx.starts.assign(S + 1, 0);
    for (std::size_t s = 0; s < S; ++s) {
        ctx.bases.push_back(build_poly_soap_species_basis(o, static_cast<int32_t>(s)));
        ctx.starts[s + 1] = ctx.starts[s] + o.alpha_max[s];
        ctx.max_alpha = std::max(ctx.max_alpha, o.alpha_max[s]);
    }
    ctx.channels = ctx.starts[S];
    const int32_t L = o.l_max + 1;
    ctx.slots = L * (L + 1) / 2;
    const char* too_large = "invalid PolySOAP parameters";
    // Each product throws with the generic message on overflow; the channels-by-slots product is
    // checked only for that, its value being recomputed in prepare.
    ctx.raw_count = checked_product(too_large, checked_product(too_large, ctx.channels, ctx.channels + 1) / 2, L);
    checked_product(too_large, ctx.channels, ctx.slots);
    ctx.harmonic_norms.assign(static_cast<std::size_t>(L) * L, 0.0);
    for (int32_t l = 0; l < L; ++l) {
        for (int32_t m = 0; m <= l; ++m) {
            // The ratio is built by dividing by l - m + 1 through l + m. For l = 1, m = 1 it is
            // 1/2, giving sqrt(3 / (4 pi) / 2).
            double ratio = 1.0;  // (l-m)! / (l+m)!
            for (int32_t k = l - m + 1; k <= l + m; ++k) {
                ratio /= static_cast<double>(k);
            }
            ctx.harmonic_norms[static_cast<std::size_t>(l) * L + m] =
                std::sqrt((static_cast<double>(2 * l + 1) / kFourPi) * ratio);
        }
    }

    const NeighborList list = build_batch_neighbor_list(batch, &control, o.num_threads, false, true, o.rcut_hard);

    // Every thread gets its own scratch slot, so centres on different threads never share a block
    // or raw buffer.
    PolySoapScratch scratch(ctx, resolve_thread_count(o.num_threads));
    auto atom_row = [&](int64_t j, int thread) {
        const int32_t s = ctx.species_map.at(batch.numbers[j]);
        if (!ctx.central[static_cast<std::size_t>(s)]) {
            return;
        }
        compute_centre(ctx, scratch.of_thread(thread), batch, list, j, s, out + to_size(j) * to_size(F), control);
    };

    // Splitting a lone structure by atom keeps all threads busy; otherwise whole structures are
    // the unit of work and each is counted as it finishes.
    if (batch.n_structures == 1) {
        // One structure: its atoms are split over the threads and it is
        // counted once, after the region.
        parallel_for_static(batch.n_atoms, o.num_threads, &control, {.count_completed = false, .dynamic = true},
                            [&](int64_t j, int thread, int) { atom_row(j, thread); });
        control.add_completed();
        return;
    }
    parallel_for_static(batch.n_structures, o.num_threads, &control, {.count_completed = true, .dynamic = true},
                        [&](int64_t s, int thread, int) {
                            for (int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
                                atom_row(j, thread);
                            }
                        });
}

}  // namespace zentravolix
