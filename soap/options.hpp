// Options record of the SOAP power-spectrum calculator. Fields are plain
// values; nothing is checked until a calculator computes.
#pragma once

#include <cstdint>
#include <vector>

namespace zentravolix {

struct SoapOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_max = 8;
    int32_t l_max = 6;
    double sigma = 1.0;
    // 0: Gaussian-type orbitals from alphas/betas; 1: basis tabulated on a grid.
    int32_t radial_basis = 0;
    std::vector<double> alphas;          // index l * n_max + n
    std::vector<double> betas;           // index l * n_max^2 + n * n_max + n'
    std::vector<double> radial_grid;     // G radii
    std::vector<double> radial_weights;  // G quadrature weights
    std::vector<double> radial_values;   // index n * G + i
    // 1 polynomial, 2 power law, 3 exponential.
    int32_t weighting_function = 0;
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;  // kept for callers; no computation reads it
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    int32_t compression = 0;
    bool inner_average = true;
    bool outer_average = false;
    int32_t num_threads = 0;
};

}  // namespace zentravolix
