// The native model of an MTP-4 potential and its loader, which reads the JSON
// document into the model's records and checks them; mtp4_compiler.hpp turns
// its basis functions (full contractions of moment tensors) into an acyclic
// evaluation graph whose leaves are the basic moments
// sum f_mu(r) x^a y^b z^c / r^(a+b+c).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mtp/mtp4_basis.hpp"

namespace zentravolix {

// Bounds on what a potential may ask of the compiler, checked before any
// work grows with them: the canonical form of a contraction of n tensors
// visits n! orderings and its split search 2^(n-1) colourings, a tensor of
// rank nu has 3^nu components, and the dependency test costs 3^(shared index
// pairs) per inner product and holds a triangle of N^2 / 2 extended values.
// The two work bounds are estimates (an upper bound on the matrix entries the
// split search compares, the mean number of expansion terms the inner
// products enumerate) that keep loading to a few seconds at worst.
inline constexpr int32_t kMtp4MaxTensors = 8;
inline constexpr int32_t kMtp4MaxTensorRank = 8;
inline constexpr int32_t kMtp4MaxRadialIndex = 255;
inline constexpr int64_t kMtp4MaxBasisFunctions = 20000;
inline constexpr double kMtp4MaxSearchWork = 34359738368.0;  // 2^35 matrix entries compared, at most
inline constexpr int64_t kMtp4MaxGraphTerms = int64_t{1} << 20;
inline constexpr int64_t kMtp4MaxOrthFunctions = 2048;
inline constexpr double kMtp4MaxOrthWork = 67108864.0;  // 2^26

struct Mtp4RadialBasis {
    std::string class_name;
    int32_t basis_size = 0;
    double min_dist = 0.0;
    double max_dist = 0.0;  // the kernel's neighbour cutoff
    double max_dist_sq = 0.0;
    double cutoff_sq = 0.0;  // RadialBasisVdw: 1.02 min_dist^2
    double exponent_scale = 0.0;
    double norm = 0.0;
    std::vector<std::array<double, 3>> recurrence;  // (scale, shift, weight) per basis value
    std::vector<double> damping_params;             // RadialBasisVdwDamped: scale, offset, radius per species
};

// One interned contraction (a basis function or one of its blocks). `left`
// and `right` point into the same map; components hold one graph node per
// tensor component, in component order (free slots tensor by tensor, slot 0
// the most significant base-3 digit).
struct Mtp4ContractionNode {
    int32_t rank = 0;
    std::vector<int32_t> indices;
    const Mtp4ContractionNode* left = nullptr;
    const Mtp4ContractionNode* right = nullptr;
    std::vector<int32_t> colour;
    std::vector<int32_t> position_map;
    std::vector<int32_t> components;
};

struct Mtp4BasicMoment {
    int32_t mu = 0;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;

    friend auto operator<=>(const Mtp4BasicMoment&, const Mtp4BasicMoment&) = default;
};

struct Mtp4LinearTerm {
    int32_t node = 0;
    double coefficient = 0.0;
};

struct Mtp4ProductTerm {
    int32_t a = 0;
    int32_t b = 0;
    int32_t multiplicity = 0;
};

struct Mtp4MomentNode {
    enum Kind : int32_t { kBasic = 0, kLinear = 1, kProduct = 2 };

    int32_t node_kind = kBasic;
    int32_t basic_index = -1;
    std::vector<Mtp4LinearTerm> linear_terms;
    std::vector<Mtp4ProductTerm> product_terms;
};

struct NativeMtp4ModelData {
    int32_t species_count = 0;
    int32_t radial_funcs_count = 0;
    std::vector<int32_t> species_order;
    std::vector<double> params;  // radial coefficients first, at ((ci S + cj) R + l) D + k
    double scaling = 1.0;
    Mtp4RadialBasis radial_basis;
    bool is_orth = false;
    std::map<Mtp4BasisFunction, Mtp4ContractionNode> basis_function_nodes;
    std::vector<Mtp4BasisFunction> basis_functions;  // sorted, without duplicates, in output order
    std::vector<Mtp4BasicMoment> basic_moments;
    std::map<Mtp4BasicMoment, int32_t> basic_moment_index;
    std::vector<Mtp4MomentNode> nodes;  // basic moments first, then composite nodes
    std::vector<Mtp4CompositeDescriptor> composite_descriptors;
    std::vector<int32_t> outputs;
    std::vector<bool> dropped;  // one per composite node
    // The nodes the outputs depend on, ascending: every term refers to a
    // lower node, so evaluating them in this order needs no recursion.
    std::vector<int32_t> evaluation_order;
};

// Owns its data; never copied, since contraction nodes point at each other
// inside the map.
struct NativeMtp4Model {
    NativeMtp4ModelData data;

    NativeMtp4Model() = default;
    NativeMtp4Model(const NativeMtp4Model&) = delete;
    NativeMtp4Model& operator=(const NativeMtp4Model&) = delete;
};

// Reads and compiles the potential in `text` (a JSON document). Errors are
// std::invalid_argument with fixed texts, except "map::at"
// (std::out_of_range) for a tensor whose rank-two-lower partner is missing.
void read_native_mtp4_model(NativeMtp4Model& model, std::string_view text);

// The same from the file at `path` ("cannot open MTP-4 JSON potential '...'").
void load_native_mtp4_model(NativeMtp4Model& model, const std::string& path);

}  // namespace zentravolix
