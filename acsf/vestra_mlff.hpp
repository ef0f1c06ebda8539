// Vestra-MLFF descriptors: spherical-Bessel radial functions
// R_lk(r) = j_l(z_lk r / r_cut) fcut(r) / norm_lk, a radial block of degree-0
// sums per neighbour species and per-degree angular power spectra.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/calculator.hpp"
#include "core/neighbors.hpp"
#include "core/control.hpp"

namespace zentravolix {

struct VestraMlffOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_radial = 8;
    int32_t l_max = 4;
    int32_t cutoff_function = 0;  // 0 cosine, 1 polynomial step, 2 switching, 3 damped switching
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    bool exclude_self_interaction = true;
    int32_t num_threads = 0;
};

// The radial functions of every degree, fixed when a calculator is built.
struct VestraRadialBasis {
    std::vector<std::vector<double>> bessel_zeros;  // first n_radial zeros of j_l, ascending
    std::vector<std::vector<double>> radial_norms;  // radial_counts[l] per degree
    std::vector<int32_t> radial_counts;             // functions kept per degree
};

// 240-point Gauss-Legendre rule on [-1, 1], nodes ascending.
struct GaussLegendreRule {
    std::vector<double> nodes;
    std::vector<double> weights;
};
GaussLegendreRule gauss_legendre_240();

// Zeros of j_l by a scan in steps of pi/8 and 64 bisections per sign change;
// fewer than `count` zeros below (l + count + 8) pi is a runtime error.
std::vector<double> spherical_bessel_zeros(int l, int32_t count);

// Zeros, counts (each degree keeps its zeros up to the smallest last zero of
// any degree, and at least one) and the L2 norms of r -> j_l(z r / r_cut) on
// [0, r_cut] with weight r^2.
VestraRadialBasis build_vestra_radial_basis(double r_cut, int32_t n_radial, int32_t l_max);

// fcut(r) for r <= r_cut, by the option's code (0 to 3).
double vestra_cutoff(int32_t kind, double r, double r_cut);

// The constructor's option checks, in their fixed order, then the sizes the
// options fix before any basis is built: a row whose fewest possible columns
// overflow 64 bits ("invalid Vestra-MLFF radial or angular parameters") or
// whose bytes do (TooLargeError), basis tables beyond a 64-bit byte count
// (TooLargeError), and a basis whose construction would take more than about
// a second, n_radial (l_max + 1)(l_max + 8) above 2^20 (the same message).
void check_vestra_options(const VestraMlffOptions& options);

// Columns of one row, in checked 64-bit arithmetic ("invalid Vestra-MLFF
// radial or angular parameters" on overflow).
int64_t vestra_feature_count(const VestraMlffOptions& options, const std::vector<int32_t>& radial_counts);

class VestraMlffCalculator;

// What every structure of one call reads.
struct VestraShared {
    const VestraMlffCalculator& calculator;
    const StructureBatch& batch;
    const NeighborList& list;
    const std::vector<int32_t>& atom_species;  // species index of every batch atom
    ComputeControl& control;
    double* rows;  // zeroed result, feature_count values per atom
};

// Fills the rows of the batch atoms first .. last-1, one centre after the
// other on the calling thread; a centre that starts after a cancel keeps its
// zero row.
void vestra_compute_atoms(const VestraShared& shared, int64_t first, int64_t last);

class VestraMlffCalculator : public CalculatorBase {
public:
    // Checks the options and builds the radial basis (up to about a second);
    // touches no Python object, so the binding runs it without the
    // interpreter lock.
    explicit VestraMlffCalculator(const VestraMlffOptions& options);
    // Another calculator with the same options and basis (nothing is built
    // again); open or closed as `other` is.
    VestraMlffCalculator(const VestraMlffCalculator& other) = default;

    int64_t feature_count() const { return feature_count_; }
    const std::vector<int32_t>& species() const { return options_.species; }
    const std::vector<int32_t>& radial_counts() const { return basis_.radial_counts; }
    const VestraMlffOptions& options() const { return options_; }
    const VestraRadialBasis& basis() const { return basis_; }

    // Fills `rows` (n_atoms x feature_count, zeroed) for a batch that passed
    // the batch and species checks, after the control has been reset.
    void compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const;

private:
    VestraMlffOptions options_;
    VestraRadialBasis basis_;
    int64_t feature_count_ = 0;
};

}  // namespace zentravolix
