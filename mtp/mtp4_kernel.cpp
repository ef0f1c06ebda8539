/*
 * Computes one row of MTP-4 descriptor values per atom. mtp4_worker checks the model tables and
 * picks the basic moments to accumulate. It then runs every atom through mtp4_atom, each worker
 * with its own Mtp4Scratch. For each neighbour, mtp4_atom turns the radial basis values into the
 * radial functions f_mu and multiplies them into direction-cosine powers to sum the basic moments.
 * It then evaluates the moment nodes in the model's evaluation order and copies the output nodes
 * into the row.
 */
#include "mtp/mtp4_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/species.hpp"
#include "mtp/region.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidModel = "invalid MTP-4 model tables";

// Per-worker buffers, sized once by the factory in mtp4_worker and reused for every atom: basic is
// zeroed at the start of each atom, and nodes is overwritten in evaluation order.
struct Mtp4Scratch {
    std::vector<double> basis;
    std::vector<double> radial;
    std::vector<double> basic;
    std::vector<double> nodes;
    std::vector<double> powers;  // (x/r)^k, (y/r)^k for k = 0 .. largest degree
};

// Read-only after mtp4_worker fills it, and shared by all workers.
struct Mtp4Setup {
    const NativeMtp4ModelData& model;
    const NeighborList& list;
    std::vector<int32_t> atom_species;
    // Only these moments are summed per neighbour; every other entry of basic keeps the zero
    // written at the start of the atom.
    std::vector<std::size_t> accumulated;  // basic moments with c = 0 or 1
    int64_t S = 0;
    int64_t R = 0;
    int64_t D = 0;
    // P is the largest x or y power among the accumulated moments. The powers buffer holds 2*(P+1)
    // doubles: px uses the first P+1 and py the rest.
    int64_t P = 0;
    int64_t width = 0;
    // Polled inside an atom: one may have a great many neighbours.
    const ComputeControl* control = nullptr;
};

void mtp4_atom(const Mtp4Setup& setup, int64_t i, Mtp4Scratch& scratch, double* row) {
    const NativeMtp4ModelData& model = setup.model;
    const int32_t ci = setup.atom_species[static_cast<std::size_t>(i)];
    // An unknown species at the centre atom throws, while a neighbour of unknown species is only
    // skipped below.
    if (ci < 0) throw std::invalid_argument("batch contains an atomic number outside MTP-4 species_order");
    std::fill(scratch.basic.begin(), scratch.basic.end(), 0.0);
    const int64_t S = setup.S;
    const int64_t R = setup.R;
    const int64_t D = setup.D;
    const int64_t P = setup.P;
    const double max_dist = model.radial_basis.max_dist;
    const double scaling = model.scaling;
    double* B = scratch.basis.data();
    double* f = scratch.radial.data();
    double* px = scratch.powers.data();
    double* py = px + (P + 1);
    double* basic = scratch.basic.data();

    const NeighborView view = neighbors_of(setup.list, i);
    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled_at(setup.control, e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) continue;
        const int32_t cj = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        if (cj < 0) continue;
        const double r2 = view.squared_distances[e];
        const double r = std::sqrt(std::max(r2, 0.0));
        // Coincident atoms (r = 0) and neighbours past the radial cutoff contribute nothing.
        if (r <= 0.0 || r > max_dist) continue;
        mtp4_radial_basis_values(model.radial_basis, ci, cj, B, r2);
        // Each ordered species pair owns R rows of D coefficients. For example, S=2, R=3, D=4,
        // ci=1, cj=0 gives a block starting at ((1*2+0)*3)*4 = 24, so f[l] reads coeffs[24 + l*4 +
        // k].
        const double* coeffs = model.params.data() + ((ci * S + cj) * R) * D;
        for (int64_t l = 0; l < R; ++l) {
            double sum = 0.0;
            for (int64_t k = 0; k < D; ++k) sum += coeffs[l * D + k] * B[k] * scaling;
            f[l] = sum;
        }
        const double* v = view.vectors + 3 * e;
        const double u = 1.0 / r;
        const double xu = v[0] * u;
        const double yu = v[1] * u;
        const double zu = v[2] * u;
        px[0] = 1.0;
        py[0] = 1.0;
        // Only the first power of z is needed, because every accumulated moment has c equal to 0
        // or 1.
        for (int64_t k = 1; k <= P; ++k) {
            px[k] = px[k - 1] * xu;
            py[k] = py[k - 1] * yu;
        }
        for (std::size_t m : setup.accumulated) {
            const Mtp4BasicMoment& bm = model.basic_moments[m];
            double term = px[bm.a] * py[bm.b];
            if (bm.c == 1) term *= zu;
            // For example, a moment with a=2, b=0, c=1, mu=1 adds xu*xu*zu*f[1] for this
            // neighbour.
            basic[m] += term * f[bm.mu];
        }
    }
    double* values = scratch.nodes.data();
    // Every node's operands must come earlier in evaluation_order, because evaluate_moment_node
    // reads them back from this same buffer.
    for (int32_t k : model.evaluation_order) values[k] = evaluate_moment_node(model, k, basic, values);
    for (int64_t j = 0; j < setup.width; ++j) {
        row[j] = values[model.outputs[static_cast<std::size_t>(j)]];
    }
    require_finite_row(row, setup.width, kMtpNonFinite);
}

// The loader guarantees all of this; the kernel indexes the tables only after
// checking it again, since a model record can be filled by other code.
void check_tables(const NativeMtp4ModelData& model, const std::vector<int32_t>& species, int64_t R, int64_t D) {
    const int64_t S = model.species_count;
    // One D-vector of coefficients per radial function per ordered species pair, S*S*R*D in all.
    const int64_t coeffs = checked_product(kInvalidModel, S, S, R, D);
    // Vdw and Cinf read recurrence entries up to index D-2, while VdwDamped reads none, so it
    // needs zero entries.
    if (static_cast<int64_t>(species.size()) != S || static_cast<int64_t>(model.params.size()) < coeffs || D < 1 ||
        static_cast<int64_t>(model.radial_basis.recurrence.size()) < (model.radial_basis.class_name ==
                                                                              "RadialBasisVdwDamped"
                                                                          ? 0
                                                                          : D) ||
        model.nodes.size() < model.basic_moments.size()) {
        throw_invalid(kInvalidModel);
    }
    for (const Mtp4BasicMoment& m : model.basic_moments) {
        if (m.mu < 0 || m.mu >= R || m.a < 0 || m.b < 0 || m.c < 0) throw_invalid(kInvalidModel);
    }
    for (int32_t k : model.outputs) {
        if (k < 0 || static_cast<std::size_t>(k) >= model.nodes.size()) throw_invalid(kInvalidModel);
    }
}

}  // namespace

void mtp4_radial_basis_values(const Mtp4RadialBasis& rb, int32_t ci, int32_t cj, double* values, double r2) {
    const int32_t D = rb.basis_size;
    // Values that a class does not write, and all values outside its range, stay zero.
    std::fill(values, values + D, 0.0);
    if (rb.class_name == "RadialBasisChebyshev") {
        if (r2 >= rb.max_dist_sq) return;
        const double r = std::sqrt(r2);
        const double t = r - rb.max_dist;
        // xi maps [min_dist, max_dist] onto [-1, 1]: with min 1 and max 5, r=3 gives 0 and r=5
        // gives 1. The recurrence yields T_k(xi)*(r-max_dist)^2, which vanishes at max_dist.
        const double xi = (2.0 * r - (rb.min_dist + rb.max_dist)) / (rb.max_dist - rb.min_dist);
        values[0] = t * t;
        if (D > 1) values[1] = xi * values[0];
        for (int32_t k = 2; k < D; ++k) values[k] = 2.0 * xi * values[k - 1] - values[k - 2];
        return;
    }
    if (rb.class_name == "RadialBasisVdw") {
        // Inside the inner cutoff, only the first value is set, to a constant; the rest stay zero.
        if (r2 <= rb.cutoff_sq) {
            values[0] = 2.5;
            return;
        }
        if (r2 >= rb.max_dist_sq) return;
        const double m2 = rb.min_dist * rb.min_dist;
        const double f = m2 / r2;
        const double g = std::exp(1.0 / (f - 1.0));
        const double w = 1.0 - 2.718281828459045 * g;
        values[0] = 2.5 * (w * w * w);
        if (D > 1) values[1] = 102.29506754983308 * (f * f * f) * g;
        for (int32_t k = 2; k < D; ++k) {
            const auto& [s, h, wk] = rb.recurrence[static_cast<std::size_t>(k - 1)];
            // For k == 2, the older term of the recurrence is taken as zero rather than values[0].
            const double before = k == 2 ? 0.0 : values[k - 2];
            values[k] = s * ((h + f) * values[k - 1] + wk * before);
        }
        return;
    }
    if (rb.class_name == "RadialBasisVdwDamped") {
        const std::vector<double>& p = rb.damping_params;
        // Per-species parameters start at offset 2, so species index 1 needs at least four
        // entries.
        if (static_cast<std::size_t>(ci) + 2 >= p.size() || static_cast<std::size_t>(cj) + 2 >= p.size()) {
            throw std::invalid_argument("RadialBasisVdwDamped params do not cover MTP-4 species");
        }
        // This class has no distance test of its own; only the max_dist test in mtp4_atom limits
        // r.
        const double R0 = (p[static_cast<std::size_t>(ci) + 2] + p[static_cast<std::size_t>(cj) + 2]) * p[0] + p[1];
        const double q = R0 * R0;
        values[0] = 100.0 / (r2 * r2 * r2 + q * q * q);
        if (D >= 2) values[1] = 100.0 / (r2 * r2 * r2 * r2 + q * q * q * q);
        return;
    }
    if (rb.class_name == "RadialBasisCinf") {
        if (r2 >= rb.cutoff_sq) return;
        const double f = r2 / rb.max_dist_sq;
        values[0] = rb.norm * std::exp(rb.exponent_scale / (1.0 - f));
        for (int32_t k = 1; k < D; ++k) {
            const auto& [s, h, w] = rb.recurrence[static_cast<std::size_t>(k - 1)];
            // The first step of the recurrence has no older term, so zero stands in its place.
            const double before = k == 1 ? 0.0 : values[k - 2];
            values[k] = s * ((h + f) * values[k - 1] + w * before);
        }
        return;
    }
    // No other class is ever loaded; its values stay zero.
}

double evaluate_moment_node(const NativeMtp4ModelData& model, int32_t index, const double* basic_values,
                       const double* node_values) {
    const Mtp4MomentNode& node = model.nodes[static_cast<std::size_t>(index)];
    // kBasic copies an accumulated moment, kLinear is a weighted sum of earlier nodes, and any
    // other kind is a sum of products.
    switch (node.node_kind) {
        case Mtp4MomentNode::kBasic:
            return basic_values[node.basic_index];
        case Mtp4MomentNode::kLinear: {
            double sum = 0.0;
            for (const Mtp4LinearTerm& t : node.linear_terms) sum += t.coefficient * node_values[t.node];
            return sum;
        }
        default: {
            double sum = 0.0;
            for (const Mtp4ProductTerm& t : node.product_terms) {
                // A term with multiplicity 2 adds 2*value[a]*value[b].
                sum += node_values[t.a] * static_cast<double>(t.multiplicity) * node_values[t.b];
            }
            return sum;
        }
    }
}

void mtp4_worker(const StructureBatch& batch, const std::vector<int32_t>& species, const NativeMtp4ModelData& model,
                 const NeighborList& list, int32_t num_threads, ComputeControl& control, double* rows) {
    Mtp4Setup setup{model, list, {}, {}, model.species_count, model.radial_funcs_count, model.radial_basis.basis_size,
                    0, static_cast<int64_t>(model.outputs.size())};
    check_tables(model, species, setup.R, setup.D);
    // Done once before any worker starts, so P and the accumulated list are fixed while setup is
    // shared.
    for (std::size_t m = 0; m < model.basic_moments.size(); ++m) {
        const Mtp4BasicMoment& bm = model.basic_moments[m];
        if (bm.c > 1) continue;
        setup.accumulated.push_back(m);
        setup.P = std::max<int64_t>(setup.P, std::max(bm.a, bm.b));
    }
    setup.atom_species = atom_species_indices(batch, build_species_index(species));
    const int64_t width = setup.width;
    setup.control = &control;
    // The first lambda builds one scratch per worker. Atom i writes its width values starting at
    // rows + i*width.
    run_mtp_structures(
        batch, control, num_threads,
        [&] {
            return Mtp4Scratch{std::vector<double>(to_size(setup.D)), std::vector<double>(to_size(setup.R)),
                               std::vector<double>(model.basic_moments.size()),
                               std::vector<double>(model.nodes.size()), std::vector<double>(to_size(2 * (setup.P + 1)))};
        },
        [&](int64_t i, Mtp4Scratch& scratch) { mtp4_atom(setup, i, scratch, rows + i * width); });
}

}  // namespace zentravolix
