// The factors of one neighbour entry in SOAP's gradients: the radial
// factors xw, y of both bases and the weighting, the solid harmonics and
// their gradient, and their scaled copies held in a gather chunk.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/neighbors.hpp"
#include "soap/expansion.hpp"
#include "soap/gradient_plan.hpp"
#include "soap/harmonics.hpp"

namespace zentravolix::soap_gradients {

// The radial factors xw, y of an entry at distance r with weight w and
// d w / d r = dw, into xw_out and y_out. False when the entry adds nothing.
bool radial_factors(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, double r2, double r, double w,
                    double dw, double* xw_out, double* y_out);

// The harmonics and their gradient of one entry at vector d, into the
// scratch.
inline void entry_harmonics(const GradientPlan& p, GradientScratch& s, const double* d) {
    soap_solid_harmonics_gradient(p.L - 1, p.context.harmonic_norms.data(), d[0], d[1], d[2], s.harm.data(),
                                  s.dharm.data(), s.hscratch.data());
}

// Harmonics, their gradient and the radial factors xw, y of one entry (not
// the centre's own image) at vector d. False when the entry adds nothing
// (weight and its derivative both zero, or an atom on the centre).
inline bool entry_factors(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, const double* d,
                          double r2, int32_t species) {
    const double r = std::sqrt(r2);
    const double w = soap_weight(p.options, false, species, r);
    const double dw = soap_weight_derivative(p.options, false, species, r);
    if (!radial_factors(p, ws, s, r2, r, w, dw, s.xw.data(), s.y.data())) {
        return false;
    }
    entry_harmonics(p, s, d);
    return true;
}

// One entry of atom j seen from its neighbour i: the list holds every pair
// both ways, at opposite vectors, so the entry of j in i's environment lies
// at u = -vector. Its radial factors (without species weight) and the
// harmonics at u go to the scratch; false when it adds nothing. The
// harmonics at -u = the vector itself are those at u times (-1)^l, their
// gradient times (-1)^(l-1).
bool reversed_entry(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, const NeighborView& view,
                    int64_t k, double* u, double* xw, double* y);

// Slot h of the chunk: the change of a set of coefficients for an entry at
// u (reversed_entry's factors, the radial ones already in the slot), scaled
// by w, times (-1)^l with `parity`, the factor taken into the harmonics.
void hold_change(const GradientPlan& p, GradientScratch& s, GatherChunk& c, int64_t h, double w, bool parity,
                 int32_t bucket, bool move, bool strain);

}  // namespace zentravolix::soap_gradients
