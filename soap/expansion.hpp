// Density coefficients of one SOAP centre and the per-thread workspace they
// are computed in.
#pragma once

#include "core/control.hpp"

#include <cstdint>
#include <vector>

#include "core/neighbors.hpp"
#include "soap/context.hpp"
#include "soap/radial.hpp"

namespace zentravolix {

// Scratch of one thread. Buffers keep their capacity across structures and
// calls; the radial caches keep their entries while their keys stay valid.
struct SoapWorkspace {
    // Polled between the stages of a centre, and inside the long ones: a
    // centre may have a great many neighbours (a thin cell).
    const ComputeControl* control = nullptr;
    std::vector<double> harmonic_a;  // recurrence scratch (harmonics_scratch_a_size)
    std::vector<double> harmonic_b;  // powers of x + i y (harmonics_scratch_b_size)
    std::vector<double> harmonic_row;  // L^2, one entry's harmonics
    std::vector<double> harmonics;   // L^2 x E: row lm, column entry (bucket order)
    std::vector<double> dx, dy, dz, r2, r;
    std::vector<uint8_t> self;
    std::vector<int32_t> neighbor_species;  // compression 1
    std::vector<double> weights;
    std::vector<double> gto_values;  // E x (n_max L): entry-major R_{l,n}
    std::vector<double> gto_exps;    // one per distinct GTO exponent
    std::vector<double> m_sums;      // n_max, the sums of one (l, m)
    std::vector<double> grid_products;  // S' x L^2 x G
    std::vector<int64_t> bucket_offsets;  // S + 1
    std::vector<int64_t> bucket_counts;   // S
    std::vector<double> coefficients;     // K
    std::vector<double> species_sum;      // n_max L^2 (compression 2)
    std::vector<double> spectrum;         // F (outer averaging)
    std::vector<double> average;          // K: the coefficient sum of the serial road (inner averaging)
    RadialCache gto_cache;
    RadialCache grid_cache;

    // Sizes every buffer for one structure under `context` and checks the
    // cache keys.
    void prepare(const SoapContext& context);
    // Sizes the per-entry buffers for a centre with `entries` neighbours.
    void prepare_entries(const SoapContext& context, int64_t entries);
};

// The calling thread's own workspace, alive until the thread ends.
SoapWorkspace& thread_soap_workspace();

// What a workspace prepared for `context` holds at most, in doubles (other
// types by their bytes), its radial cache full: all but the per-entry
// arrays, which grow with a centre's neighbour entries.
long double soap_workspace_values(const SoapContext& context);

// Weight of one neighbour entry, the species weight included.
double soap_weight(const SoapOptions& options, bool is_self, int32_t species_index, double r);
// d soap_weight / d r: zero for the centre's own image when w0 replaces its
// weight, and zero without a weighting function. Where the weighting is not
// differentiable (function 1's base at exactly 0) the derivative of the
// smooth piece, 0, is given.
double soap_weight_derivative(const SoapOptions& options, bool is_self, int32_t species_index, double r);
// d soap_weight_function / d r.
double soap_weight_function_derivative(const SoapOptions& options, double r);
// The weighting function alone (step 2 of soap_weight), for the option checks.
double soap_weight_function(const SoapOptions& options, double r);

// Fills workspace.coefficients, layout [(b * n_max + n) * L^2 + l^2 + (l - m)],
// for `centre` (an index in the list's numbering). `atom_species` holds the
// species index of every atom of the structure, in the same numbering.
void soap_expand_center(const SoapContext& context, const NeighborList& list, const int32_t* atom_species,
                        int64_t centre, SoapWorkspace& workspace);

}  // namespace zentravolix
