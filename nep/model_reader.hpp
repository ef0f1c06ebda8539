// NEP model files: the parsed, immutable model and its reader. Only the
// descriptor part is kept; the network parameters are counted and skipped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zentravolix {

struct NepModel {
    std::string model_path;
    int32_t version = 0;
    int32_t num_types = 0;
    int32_t n_max_radial = 0;        // radial channels n = 0 .. n_max_radial
    int32_t n_max_angular = 0;       // angular channels n = 0 .. n_max_angular
    int32_t radial_basis_size = 0;   // radial functions k = 0 .. radial_basis_size
    int32_t angular_basis_size = 0;  // angular functions k = 0 .. angular_basis_size
    int32_t l_max = 0;               // angular blocks l = 1 .. l_max
    int32_t angular_block_count = 0; // l_max plus the coupling blocks switched on
    std::array<bool, 6> angular_flags{};
    int32_t feature_count = 0;
    double radial_cutoff = 0.0;
    double angular_cutoff = 0.0;
    std::vector<int32_t> species;
    std::vector<double> type_radial_cutoffs;
    std::vector<double> type_angular_cutoffs;
    // [P][n][k] with the pair P = t_centre * N + t_neighbour.
    std::vector<double> radial_coefficients;
    std::vector<double> angular_coefficients;
    std::vector<double> pair_radial_cutoffs;   // N * N
    std::vector<double> pair_angular_cutoffs;  // N * N
    std::vector<double> descriptor_scale;      // feature_count
    std::unordered_map<int32_t, int32_t> type_of_atomic_number;
};

using NepModelPtr = std::shared_ptr<const NepModel>;

// Reads and parses the file at `path`: "could not open NEP model: " + path
// (std::runtime_error) when it cannot be read, otherwise as parse_nep_model.
NepModelPtr load_nep_model(const std::string& path);

// The whole text of the file at `path`, with load_nep_model's error.
std::string read_nep_model_text(const std::string& path);

// Parses the text of a model file. Malformed content raises
// std::invalid_argument, sizes beyond 64 bits std::overflow_error.
NepModelPtr parse_nep_model(std::string_view text, const std::string& path);

// The whole token as a base-10 int32 (optional sign); else
// "invalid " + what + ": " + token.
int32_t parse_nep_int(std::string_view token, const char* what);
// The whole token as a finite double without range error (decimal or
// hexadecimal notation); else "invalid " + what + ": " + token.
double parse_nep_double(std::string_view token, const char* what);
// a * b as a 64-bit count; "NEP " + what + " is too large" on overflow.
uint64_t checked_nep_product(uint64_t a, uint64_t b, const char* what);

// Atomic number of a chemical symbol (H .. Pu, case-sensitive), 0 if unknown.
int32_t nep_atomic_number(std::string_view symbol);

}  // namespace zentravolix
