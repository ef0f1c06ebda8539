// Per-atom SO(3) power spectrum and SO(4) / SNAP-like bispectrum descriptors
// of periodic structures: parameters, checks, result width and the loop over
// structures and atoms.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace zentravolix {

struct SoSpectrumParameters {
    int32_t kind = 0;
    int32_t n_max = 3;
    int32_t l_max = 3;
    double cutoff = 3.5;
    double alpha = 2.0;
    bool weight_on = false;
    bool normalize_u = false;
    double weight_scale = 1.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    std::vector<double> neighbor_weights;  // one per batch atom, or empty
    std::vector<double> neighbor_radii;    // one per batch atom, or empty
    int32_t twojmax = 3;
    int32_t diagonal = 3;
};

// Kind 0 is the SO(3) power spectrum, kind 3 the SNAP-like bispectrum, every
// other kind the SO(4) bispectrum (kind 1 with atomic-number weights).
constexpr int32_t kSoKindPower = 0;
constexpr int32_t kSoKindAtomicWeights = 1;
constexpr int32_t kSoKindSnap = 3;

// Largest angular order of the power spectrum: the normalisation
// (l - m)! / (l + m)! of the spherical harmonics stays a normal double up to
// l = 85.
constexpr int32_t kSo3MaxL = 85;
// Largest doubled index of the bispectra: Clebsch-Gordan coefficients from
// double factorials keep about 11 significant digits up to here (their
// alternating sums lose more with every step, and the factorial products
// overflow from about 70).
constexpr int32_t kSo4MaxTwoJ = 40;

// The doubled index J of the bispectra (twojmax for kind 3, 2 l_max otherwise).
int32_t so_bispectrum_twoj(const SoSpectrumParameters& p);

// Columns of one row; 0 for sizes the parameter check refuses (so the batch
// errors still come first).
int64_t so_spectrum_columns(const SoSpectrumParameters& p);

// Parameter checks in their fixed order ("invalid SO spectrum descriptor
// parameters", the weight and radius messages), for a batch of n_atoms atoms.
void check_so_spectrum_parameters(const SoSpectrumParameters& p, int64_t n_atoms);

// The neighbour search radius: `cutoff`, or for the bispectra with radii the
// largest per-pair cut-off 2 max(R) rcutfac.
double so_search_cutoff(const SoSpectrumParameters& p);

}  // namespace zentravolix
