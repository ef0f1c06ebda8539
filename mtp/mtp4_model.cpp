#include "mtp/mtp4_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/checked.hpp"
#include "core/model_file.hpp"
#include "mtp/json.hpp"
#include "mtp/mtp4_inner.hpp"
#include "mtp/mtp4_quad.hpp"

namespace zentravolix {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Three-term recurrence of the RadialBasisVdw polynomials, one row per basis
// value: (scale, shift, weight).
constexpr double kVdwRecurrence[21][3] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825},
};

constexpr double kVdwDampedDefaults[4] = {-0.33528, 2.86229, 1.001, 1.452};

// RadialBasisCinf: B_0 = norm exp(exponent_scale / (1 - f)), f = (r / max_dist)^2,
// and B_k = p_k(f) B_0 with p_k orthonormal under the integral over r / max_dist
// from 0 to 1. Its norm and recurrence depend smoothly on a = min_dist / max_dist
// and are stored as series in cos(2 l theta), theta = acos(1.25 a), a <= 0.8.
constexpr double kCinfNormCoefficients[26] = {
    6.598475130317484,     -4.486925113119175,     0.7496714847137209,    -0.08441513980264906,
    0.006887063375835999,  -0.00047838567375194243, 2.2093325830418913e-05, -1.8454904855839844e-06,
    -8.554433936835119e-08, -2.982686951740625e-08, -5.892365949133273e-09, -1.2802527652642414e-09,
    -2.777453642358751e-10, -6.094063790876926e-11, -1.348085858745822e-11, -3.004282842016014e-12,
    -6.739089630156531e-13, -1.520525930680874e-13, -3.4487286159652e-14,  -7.8591405857736e-15,
    -1.7986686386677e-15,  -4.13261515722e-16,     -9.53039079889e-17,    -2.21086369711e-17,
    -5.392575066e-18,      -1.19016224866e-18};

#include "mtp/mtp4_cinf_table.inc"

double cosine_series(const double* coefficients, double theta) {
    double sum = 0.0;
    for (int l = 25; l >= 0; --l) sum += std::cos(static_cast<double>(l + l) * theta) * coefficients[l];
    return sum;
}

int32_t matrix_entry(const Mtp4BasisFunction& f, int32_t i, int32_t j) {
    const std::size_t n = static_cast<std::size_t>(f.rank);
    return f.indices[n + static_cast<std::size_t>(i) * n + static_cast<std::size_t>(j)];
}

// Free index slots of tensor i inside f: its rank minus the pairs it shares.
int64_t tensor_free_count(const Mtp4BasisFunction& f, int32_t i) {
    int64_t e = matrix_entry(f, i, i);
    for (int32_t j = 0; j < f.rank; ++j) {
        if (j != i) e -= matrix_entry(f, i, j);
    }
    return e;
}

int64_t free_count(const Mtp4BasisFunction& f) {
    int64_t total = 0;
    for (int32_t i = 0; i < f.rank; ++i) total += tensor_free_count(f, i);
    return total;
}

int64_t shared_pair_count(const Mtp4BasisFunction& f) {
    int64_t total = 0;
    for (int32_t i = 0; i < f.rank; ++i) {
        for (int32_t j = i + 1; j < f.rank; ++j) total += matrix_entry(f, i, j);
    }
    return total;
}

int64_t power_of_three(int64_t e) {
    int64_t out = 1;
    for (int64_t k = 0; k < e; ++k) out *= 3;
    return out;
}

// The relabelling of f by p compared with that by q: radial indices first,
// then the matrix row-major.
bool relabelling_less(const Mtp4BasisFunction& f, const std::vector<int32_t>& p, const std::vector<int32_t>& q) {
    const int32_t n = f.rank;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t a = f.indices[static_cast<std::size_t>(p[static_cast<std::size_t>(k)])];
        const int32_t b = f.indices[static_cast<std::size_t>(q[static_cast<std::size_t>(k)])];
        if (a != b) return a < b;
    }
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t c = 0; c < n; ++c) {
            const int32_t a = matrix_entry(f, p[static_cast<std::size_t>(r)], p[static_cast<std::size_t>(c)]);
            const int32_t b = matrix_entry(f, q[static_cast<std::size_t>(r)], q[static_cast<std::size_t>(c)]);
            if (a != b) return a < b;
        }
    }
    return false;
}

// Reads one element of "basis_functions" and checks what the compiler
// relies on: a square matrix of non-negative entries, symmetric, no tensor
// sharing more index pairs than its rank, and sizes within the bounds.
Mtp4BasisFunction read_basis_function(const JsonRef& entry) {
    if (entry.kind() != JsonValue::kArray) refuse("MTP-4 mtp_basis entry must be an integer array");
    std::vector<int32_t> values;
    values.reserve(entry.size());
    for (const JsonRef v : entry) values.push_back(json_as_int(v));
    const int64_t L = static_cast<int64_t>(values.size());
    const int64_t n = std::llround((std::sqrt(4.0 * static_cast<double>(L) + 1.0) - 1.0) / 2.0);
    if (n < 1 || L != n * (n + 1)) refuse("MTP-4 basis function has a nonsquare tensor matrix");
    for (int32_t v : values) {
        if (v < 0) refuse("MTP-4 basis function contains a negative index");
    }
    if (n > kMtp4MaxTensors) {
        refuse("MTP-4 basis function has more than " + std::to_string(kMtp4MaxTensors) + " tensors");
    }
    Mtp4BasisFunction f{static_cast<int32_t>(n), std::move(values)};
    for (int32_t i = 0; i < f.rank; ++i) {
        if (f.indices[static_cast<std::size_t>(i)] > kMtp4MaxRadialIndex) {
            refuse("MTP-4 basis function has a radial function index above " + std::to_string(kMtp4MaxRadialIndex));
        }
        if (matrix_entry(f, i, i) > kMtp4MaxTensorRank) {
            refuse("MTP-4 basis function has a tensor rank above " + std::to_string(kMtp4MaxTensorRank));
        }
        for (int32_t j = 0; j < f.rank; ++j) {
            if (matrix_entry(f, i, j) != matrix_entry(f, j, i)) {
                refuse("MTP-4 basis function has an asymmetric tensor matrix");
            }
        }
    }
    for (int32_t i = 0; i < f.rank; ++i) {
        if (tensor_free_count(f, i) < 0) refuse("MTP-4 basis function tensor shares more index pairs than its rank");
    }
    return f;
}

// Matrix entries the split search of an n-tensor function compares at
// most: every colouring canonicalises both blocks, s! orderings of s^2
// entries each (and as much again for the blocks interned below it).
double split_search_work(int32_t n) {
    double work = 0.0;
    double choose = 1.0;  // C(n - 1, s0 - 1)
    for (int32_t s0 = 1; s0 < n; ++s0) {
        if (s0 > 1) choose = choose * static_cast<double>(n - s0 + 1) / static_cast<double>(s0 - 1);
        const int32_t s1 = n - s0;
        work += choose * (std::tgamma(s0 + 1.0) * s0 * s0 + std::tgamma(s1 + 1.0) * s1 * s1);
    }
    return 2.0 * work;
}

void read_radial_basis(NativeMtp4ModelData& data, const JsonRef& potential) {
    const JsonRef entry = potential.at("radial_basis");
    if (entry.kind() != JsonValue::kArray || entry.size() != 2) refuse("invalid MTP-4 radial_basis JSON");
    Mtp4RadialBasis& rb = data.radial_basis;
    rb.class_name = json_as_string(entry.index(0));
    const JsonRef object = entry.index(1);
    rb.basis_size = json_as_int(object.at("basis_size"));
    if (rb.class_name == "RadialBasisVdwDamped") {
        rb.min_dist = 0.0;
        rb.max_dist = json_as_number(object.at("cutoff"));
        if (const std::optional<JsonRef> found = object.find("params")) {
            rb.damping_params.reserve(found->size());
            for (const JsonRef v : *found) rb.damping_params.push_back(json_as_number(v));
        } else {
            rb.damping_params.assign(std::begin(kVdwDampedDefaults), std::end(kVdwDampedDefaults));
        }
        if ((rb.basis_size != 1 && rb.basis_size != 2) || !(rb.max_dist > 0.0) || rb.damping_params.size() < 2) {
            refuse("invalid MTP-4 RadialBasisVdwDamped parameters");
        }
        return;
    }
    rb.min_dist = json_as_number(object.at("mindist"));
    rb.max_dist = json_as_number(object.at("maxdist"));
    if (rb.basis_size < 1 || rb.basis_size > 21 || !(rb.min_dist < rb.max_dist) || !(rb.min_dist >= 0.0)) {
        refuse("invalid MTP-4 radial basis parameters");
    }
    rb.max_dist_sq = rb.max_dist * rb.max_dist;
    rb.recurrence.assign(static_cast<std::size_t>(rb.basis_size), {0.0, 0.0, 0.0});
    if (rb.class_name == "RadialBasisChebyshev") return;
    if (rb.class_name == "RadialBasisVdw") {
        if (!(rb.min_dist > 0.0)) refuse("RadialBasisVdw requires mindist > 0");
        for (std::size_t j = 0; j < rb.recurrence.size(); ++j) {
            rb.recurrence[j] = {kVdwRecurrence[j][0], kVdwRecurrence[j][1], kVdwRecurrence[j][2]};
        }
        rb.cutoff_sq = (rb.min_dist * rb.min_dist) * 1.02;
        return;
    }
    if (rb.class_name == "RadialBasisCinf") {
        const double a = rb.min_dist / rb.max_dist;
        // The series hold for a <= 0.8 only; beyond, acos(1.25 a) is not a
        // number and so would be every basis value.
        if (!(a <= 0.8)) refuse("MTP-4 RadialBasisCinf requires mindist / maxdist at most 0.8");
        rb.cutoff_sq = ((49.0 + a) * rb.max_dist_sq) / 50.0;
        rb.exponent_scale = (1.0 - a * a) * (-2.0);
        const double theta = std::acos(1.25 * a);
        for (std::size_t j = 0; j < rb.recurrence.size(); ++j) {
            for (std::size_t k = 0; k < 3; ++k) rb.recurrence[j][k] = cosine_series(kCinfCoefficients[j][k], theta);
        }
        rb.norm = cosine_series(kCinfNormCoefficients, theta);
        return;
    }
    refuse("unsupported native MTP-4 radial basis JSON class");
}

// species_order gives model species i the calculator's species[i]; any
// other list would be a mapping the calculator does not apply.
void check_species_order(const std::vector<int32_t>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != static_cast<int32_t>(i)) {
            refuse("MTP-4 species_order must be 0, 1, ..., species count - 1 in order");
        }
    }
}

// The document is checked whole first (its parse errors come before any
// other), then read in place: values the schema does not name are stepped
// over, never built, and numbers go straight into the model's lists, each
// sized once by counting its elements. Loading costs the text and what the
// model keeps.
void read_document(NativeMtp4ModelData& data, std::string_view text) {
    const JsonDocument document(text);
    JsonRef root = document.root();
    if (root.kind() == JsonValue::kArray && root.size() == 2 && root.index(0).kind() == JsonValue::kString) {
        root = root.index(1);
    }
    if (root.kind() != JsonValue::kObject) refuse("MTP-4 potential JSON must be an object or [class, object]");
    const std::optional<JsonRef> upper = root.find("PairDescriptorPot");
    const JsonRef potential = upper ? *upper : root.at("pair_descriptor_pot");
    const JsonRef basis = root.at("mtp_basis");

    data = NativeMtp4ModelData{};
    const JsonRef species = potential.at("species_order");
    data.species_order.reserve(species.size());
    for (const JsonRef v : species) data.species_order.push_back(json_as_int(v));
    data.species_count = static_cast<int32_t>(data.species_order.size());
    check_species_order(data.species_order);
    const JsonRef params = potential.at("params");
    data.params.reserve(params.size());
    for (const JsonRef v : params) data.params.push_back(json_as_number(v));
    if (const std::optional<JsonRef> hypers = potential.find("hypers"); hypers && hypers->begin() != hypers->end()) {
        data.scaling = json_as_number(*hypers->begin());
    }
    read_radial_basis(data, potential);
    data.is_orth = json_as_bool(basis.at("is_orth"));
    const JsonRef entries = basis.at("basis_functions");
    const std::size_t n_entries = entries.size();
    if (static_cast<int64_t>(n_entries) > kMtp4MaxBasisFunctions) {
        refuse("MTP-4 mtp_basis has more than " + std::to_string(kMtp4MaxBasisFunctions) + " basis functions");
    }
    data.basis_functions.reserve(n_entries);
    for (const JsonRef entry : entries) data.basis_functions.push_back(read_basis_function(entry));
    double search = 0.0;
    for (const Mtp4BasisFunction& f : data.basis_functions) search += split_search_work(f.rank);
    if (search > kMtp4MaxSearchWork) refuse("MTP-4 basis exceeds the work limit of its contraction search");

    std::sort(data.basis_functions.begin(), data.basis_functions.end());
    data.basis_functions.erase(std::unique(data.basis_functions.begin(), data.basis_functions.end()),
                               data.basis_functions.end());
    for (const Mtp4BasisFunction& f : data.basis_functions) intern_basis_function(data, f);
    compile_native_mtp4_model(data);

    const char* kShort = "MTP-4 params is shorter than the parsed descriptor basis";
    const int64_t S = data.species_count;
    int64_t needed = checked_product(kShort, S, S, data.radial_funcs_count, data.radial_basis.basis_size);
    needed = checked_add(checked_add(needed, static_cast<int64_t>(data.outputs.size()), kShort), S, kShort);
    if (static_cast<int64_t>(data.params.size()) < needed) refuse(kShort);
}

// ---------------------------------------------------------------------------
// Compilation
// ---------------------------------------------------------------------------

// Refuses a basis whose graph would be too large, before any of it is built:
// every composite contraction adds 3^F nodes with 3^k product terms each.
void check_graph_size(const NativeMtp4ModelData& model) {
    const std::string message =
        "MTP-4 compiled basis exceeds " + std::to_string(kMtp4MaxGraphTerms) + " graph terms";
    double total = 0.0;
    for (const auto& [key, node] : model.basis_function_nodes) {
        const double F = static_cast<double>(free_count(key));
        if (node.rank == 1) {
            total += std::pow(3.0, F);
            continue;
        }
        const int64_t FL = free_count(Mtp4BasisFunction{node.left->rank, node.left->indices});
        const int64_t FR = free_count(Mtp4BasisFunction{node.right->rank, node.right->indices});
        const double k = static_cast<double>((FL + FR - free_count(key)) / 2);
        total += std::pow(3.0, F) * (1.0 + std::pow(3.0, k));
        if (total > static_cast<double>(kMtp4MaxGraphTerms)) refuse(message);
    }
    if (total > static_cast<double>(kMtp4MaxGraphTerms)) refuse(message);
}

void phase_basic_moments(NativeMtp4ModelData& model) {
    for (auto& [key, node] : model.basis_function_nodes) {
        if (node.rank != 1) continue;
        const int32_t mu = key.indices[0];
        const int32_t nu = key.indices[1];
        const int64_t count = power_of_three(nu);
        node.components.reserve(static_cast<std::size_t>(count));
        for (int64_t k = 0; k < count; ++k) {
            Mtp4BasicMoment m{mu, 0, 0, 0};
            int64_t rest = k;
            for (int32_t s = 0; s < nu; ++s) {
                const int64_t digit = rest % 3;
                rest /= 3;
                (digit == 0 ? m.a : digit == 1 ? m.b : m.c) += 1;
            }
            auto [it, inserted] = model.basic_moment_index.emplace(m, static_cast<int32_t>(model.basic_moments.size()));
            if (inserted) model.basic_moments.push_back(m);
            node.components.push_back(it->second);
        }
    }
}

void phase_basic_nodes(NativeMtp4ModelData& model) {
    model.nodes.reserve(model.basic_moments.size());
    for (std::size_t i = 0; i < model.basic_moments.size(); ++i) {
        const Mtp4BasicMoment& m = model.basic_moments[i];
        Mtp4MomentNode node;
        if (m.c < 2) {
            node.node_kind = Mtp4MomentNode::kBasic;
            node.basic_index = static_cast<int32_t>(i);
        } else {
            // z^2 = 1 - x^2 - y^2 on unit vectors.
            node.node_kind = Mtp4MomentNode::kLinear;
            node.linear_terms = {
                {model.basic_moment_index.at({m.mu, m.a, m.b, m.c - 2}), 1.0},
                {model.basic_moment_index.at({m.mu, m.a + 2, m.b, m.c - 2}), -1.0},
                {model.basic_moment_index.at({m.mu, m.a, m.b + 2, m.c - 2}), -1.0},
            };
        }
        model.nodes.push_back(std::move(node));
    }
}

int64_t component_index(const std::vector<int32_t>& digits) {
    int64_t index = 0;
    for (int32_t d : digits) index = index * 3 + d;
    return index;
}

void phase_composite_nodes(NativeMtp4ModelData& model) {
    for (auto& [key, node] : model.basis_function_nodes) {
        if (node.rank < 2) continue;
        const int32_t n = node.rank;
        const Mtp4ContractionNode& left = *node.left;
        const Mtp4ContractionNode& right = *node.right;
        const int32_t s_left = left.rank;
        const int64_t F = free_count(key);
        const int64_t FL = free_count(Mtp4BasisFunction{left.rank, left.indices});
        const int64_t FR = free_count(Mtp4BasisFunction{right.rank, right.indices});
        const int64_t k = (FL + FR - F) / 2;

        // Slots of each tensor that stay inside its own block.
        std::vector<std::vector<int32_t>> slots(static_cast<std::size_t>(n));
        int32_t next_slot = 0;
        for (int32_t i = 0; i < n; ++i) {
            int64_t own = matrix_entry(key, i, i);
            for (int32_t j = 0; j < n; ++j) {
                if (j != i && node.colour[static_cast<std::size_t>(j)] == node.colour[static_cast<std::size_t>(i)]) {
                    own -= matrix_entry(key, i, j);
                }
            }
            for (int64_t s = 0; s < own; ++s) slots[static_cast<std::size_t>(i)].push_back(next_slot++);
        }
        // The index pairs joining the blocks.
        std::vector<std::vector<int32_t>> cuts(static_cast<std::size_t>(n));
        int32_t next_cut = 0;
        for (int32_t a = 0; a < s_left; ++a) {
            const int32_t i = node.position_map[static_cast<std::size_t>(a)];
            for (int32_t b = 0; b < right.rank; ++b) {
                const int32_t j = node.position_map[static_cast<std::size_t>(s_left + b)];
                for (int32_t p = 0; p < matrix_entry(key, i, j); ++p) {
                    auto& si = slots[static_cast<std::size_t>(i)];
                    auto& sj = slots[static_cast<std::size_t>(j)];
                    if (si.empty() || sj.empty()) throw std::logic_error("invalid MTP-4 contraction split");
                    si.pop_back();
                    sj.pop_back();
                    cuts[static_cast<std::size_t>(i)].push_back(next_cut);
                    cuts[static_cast<std::size_t>(j)].push_back(next_cut);
                    ++next_cut;
                }
            }
        }
        if (next_cut != k) throw std::logic_error("invalid MTP-4 contraction split");
        // Child positions of the free slots (numbered in tensor order) and
        // of both ends of every cut pair.
        std::vector<std::pair<int, int32_t>> free_position;  // (side, position) per free slot
        std::vector<int32_t> free_of_slot(static_cast<std::size_t>(next_slot), -1);
        int32_t next_free = 0;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t s : slots[static_cast<std::size_t>(i)]) free_of_slot[static_cast<std::size_t>(s)] = next_free++;
        }
        free_position.resize(static_cast<std::size_t>(next_free));
        std::vector<int32_t> cut_left(static_cast<std::size_t>(k)), cut_right(static_cast<std::size_t>(k));
        int32_t side_size[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const int32_t begin = side == 0 ? 0 : s_left;
            const int32_t end = side == 0 ? s_left : n;
            int32_t pos = 0;
            for (int32_t a = begin; a < end; ++a) {
                const int32_t i = node.position_map[static_cast<std::size_t>(a)];
                for (int32_t s : slots[static_cast<std::size_t>(i)]) {
                    free_position[static_cast<std::size_t>(free_of_slot[static_cast<std::size_t>(s)])] = {side, pos++};
                }
                for (int32_t c : cuts[static_cast<std::size_t>(i)]) {
                    (side == 0 ? cut_left : cut_right)[static_cast<std::size_t>(c)] = pos++;
                }
            }
            side_size[side] = pos;
        }
        if (next_free != F || side_size[0] != FL || side_size[1] != FR) {
            throw std::logic_error("invalid MTP-4 contraction split");
        }

        const int64_t n_components = power_of_three(F);
        const int64_t n_terms = power_of_three(k);
        std::vector<int32_t> digits(static_cast<std::size_t>(F));
        std::vector<int32_t> left_digits(static_cast<std::size_t>(FL));
        std::vector<int32_t> right_digits(static_cast<std::size_t>(FR));
        node.components.reserve(static_cast<std::size_t>(n_components));
        for (int64_t comp = 0; comp < n_components; ++comp) {
            int64_t rest = comp;
            for (int64_t s = F - 1; s >= 0; --s) {
                digits[static_cast<std::size_t>(s)] = static_cast<int32_t>(rest % 3);
                rest /= 3;
            }
            for (int64_t s = 0; s < F; ++s) {
                const auto [side, pos] = free_position[static_cast<std::size_t>(s)];
                (side == 0 ? left_digits : right_digits)[static_cast<std::size_t>(pos)] = digits[static_cast<std::size_t>(s)];
            }
            Mtp4MomentNode product;
            product.node_kind = Mtp4MomentNode::kProduct;
            product.product_terms.reserve(static_cast<std::size_t>(n_terms));
            for (int64_t t = 0; t < n_terms; ++t) {
                int64_t r = t;
                for (int64_t c = k - 1; c >= 0; --c) {
                    const int32_t d = static_cast<int32_t>(r % 3);
                    r /= 3;
                    left_digits[static_cast<std::size_t>(cut_left[static_cast<std::size_t>(c)])] = d;
                    right_digits[static_cast<std::size_t>(cut_right[static_cast<std::size_t>(c)])] = d;
                }
                product.product_terms.push_back(
                    {left.components[static_cast<std::size_t>(component_index(left_digits))],
                     right.components[static_cast<std::size_t>(component_index(right_digits))], 1});
            }
            node.components.push_back(static_cast<int32_t>(model.nodes.size()));
            model.nodes.push_back(std::move(product));
            model.composite_descriptors.push_back({node.rank, node.indices, digits});
        }
    }
}

// Per radial index: tensor count and the numbers of even- and odd-rank
// tensors, for the zero tests of the inner product.
struct RadialContent {
    int32_t mu;
    int32_t count;
    int32_t even;
    int32_t odd;
};

std::vector<RadialContent> radial_content(const Mtp4CompositeDescriptor& d) {
    std::map<int32_t, RadialContent> by_mu;
    const std::size_t n = static_cast<std::size_t>(d.rank);
    for (std::size_t i = 0; i < n; ++i) {
        const int32_t mu = d.indices[i];
        RadialContent& c = by_mu.try_emplace(mu, RadialContent{mu, 0, 0, 0}).first->second;
        c.count += 1;
        (d.indices[n + i * n + i] % 2 == 0 ? c.even : c.odd) += 1;
    }
    std::vector<RadialContent> out;
    for (const auto& [mu, c] : by_mu) out.push_back(c);
    return out;
}

bool may_be_nonzero(const std::vector<RadialContent>& a, const std::vector<RadialContent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].mu != b[k].mu || a[k].count != b[k].count) return false;
        if ((a[k].even + b[k].even) % 2 != 0 || (a[k].odd + b[k].odd) % 2 != 0) return false;
    }
    return true;
}

// Mean size of the reduced expansion of one component of a rank-nu tensor:
// a component with c z-axes expands into (h + 1)(h + 2) / 2 monomials,
// h = c / 2, and c is binomial over the nu axes (one in three is z).
double mean_expansion_size(int32_t nu) {
    double mean = 0.0;
    double binomial = 1.0;
    for (int32_t c = 0; c <= nu; ++c) {
        if (c > 0) binomial = binomial * static_cast<double>(nu - c + 1) / static_cast<double>(c);
        const double h = static_cast<double>(c / 2);
        mean += binomial * std::pow(2.0, nu - c) * (h + 1.0) * (h + 2.0) / 2.0;
    }
    return mean / std::pow(3.0, nu);
}

// Estimated cost of one inner product: 3^(shared pairs) axis assignments,
// each enumerating the product of its tensors' expansion sizes.
double pair_work(const Mtp4CompositeDescriptor& a, const Mtp4CompositeDescriptor& b) {
    double work = 1.0;
    for (const Mtp4CompositeDescriptor* d : {&a, &b}) {
        const Mtp4BasisFunction f{d->rank, d->indices};
        work *= std::pow(3.0, static_cast<double>(shared_pair_count(f)));
        for (int32_t i = 0; i < d->rank; ++i) work *= mean_expansion_size(matrix_entry(f, i, i));
    }
    return work;
}

// The dependency test runs over the composite nodes that would become
// outputs, in output order: a scalar output is dropped when it is a linear
// combination of the earlier ones. Components of non-scalar basis functions
// never reach the row, so an output that merely equals a sum of them stays.
void phase_dependency_test(NativeMtp4ModelData& model) {
    const int64_t n_basic = static_cast<int64_t>(model.basic_moments.size());
    model.dropped.assign(model.composite_descriptors.size(), false);
    if (!model.is_orth) return;
    std::vector<int64_t> candidates;
    for (const Mtp4BasisFunction& f : model.basis_functions) {
        if (free_count(f) != 0) continue;
        const int32_t v = model.basis_function_nodes.at(f).components[0];
        if (v >= n_basic) candidates.push_back(v - n_basic);
    }
    const int64_t N = static_cast<int64_t>(candidates.size());
    if (N > kMtp4MaxOrthFunctions) {
        refuse("MTP-4 is_orth basis has more than " + std::to_string(kMtp4MaxOrthFunctions) +
               " scalar contractions");
    }
    std::vector<std::vector<RadialContent>> content;
    content.reserve(static_cast<std::size_t>(N));
    for (int64_t c : candidates) content.push_back(radial_content(model.composite_descriptors[static_cast<std::size_t>(c)]));
    double work = 0.0;
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j <= i; ++j) {
            if (!may_be_nonzero(content[static_cast<std::size_t>(i)], content[static_cast<std::size_t>(j)])) continue;
            work += pair_work(model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])],
                              model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(j)])]);
            if (work > kMtp4MaxOrthWork) refuse("MTP-4 is_orth dependency test exceeds its work limit");
        }
    }

    // G = L D L^T row by row in extended precision; L is kept as a lower
    // triangle and discarded afterwards.
    // Most entries of L are exact zeros (different radial contents, or
    // columns of vanished pivots); a zero term adds nothing to a sum, so
    // each row keeps the columns of its non-zero entries, ascending, and the
    // sums run over those alone. Without this the triple loop alone would
    // cost N^3 / 6 extended products, minutes for the largest bases allowed.
    auto tri = [](int64_t i, int64_t j) { return static_cast<std::size_t>(i * (i + 1) / 2 + j); };
    auto is_zero = [](const Mtp4Quad& q) { return q.c[0] == 0.0; };
    std::vector<Mtp4Quad> L(static_cast<std::size_t>(N * (N + 1) / 2));
    std::vector<Mtp4Quad> D(static_cast<std::size_t>(N));
    std::vector<std::vector<int64_t>> nonzero(static_cast<std::size_t>(N));
    for (int64_t i = 0; i < N; ++i) {
        const Mtp4CompositeDescriptor& di = model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])];
        const std::vector<int64_t>& row = nonzero[static_cast<std::size_t>(i)];
        for (int64_t j = 0; j <= i; ++j) {
            Mtp4Quad g;
            if (may_be_nonzero(content[static_cast<std::size_t>(i)], content[static_cast<std::size_t>(j)])) {
                g = integrate_node_pair(
                    di, model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(j)])]);
            }
            Mtp4Quad sum;
            for (int64_t t : row) {
                if (t >= j) break;
                if (is_zero(L[tri(j, t)])) continue;
                sum = Mtp4Quad::add(sum, Mtp4Quad::multiply(Mtp4Quad::multiply(L[tri(i, t)], L[tri(j, t)]),
                                                            D[static_cast<std::size_t>(t)]));
            }
            g = Mtp4Quad::subtract(g, sum);
            if (j == i) {
                D[static_cast<std::size_t>(i)] = g;
            } else if (D[static_cast<std::size_t>(j)].magnitude_at_most(1e-30) || is_zero(g)) {
                L[tri(i, j)] = Mtp4Quad();
            } else {
                L[tri(i, j)] = Mtp4Quad::divide(g, D[static_cast<std::size_t>(j)]);
                if (!is_zero(L[tri(i, j)])) nonzero[static_cast<std::size_t>(i)].push_back(j);
            }
        }
    }
    for (int64_t i = 0; i < N; ++i) {
        if (D[static_cast<std::size_t>(i)].magnitude_below(1e-20)) {
            model.dropped[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])] = true;
        }
    }
}

void phase_outputs(NativeMtp4ModelData& model) {
    const int64_t n_basic = static_cast<int64_t>(model.basic_moments.size());
    for (const Mtp4BasisFunction& f : model.basis_functions) {
        if (free_count(f) != 0) continue;
        const int32_t v = model.basis_function_nodes.at(f).components[0];
        if (v >= n_basic && model.dropped[static_cast<std::size_t>(v - n_basic)]) continue;
        model.outputs.push_back(v);
    }
}

void build_evaluation_order(NativeMtp4ModelData& model) {
    const std::size_t n = model.nodes.size();
    std::vector<bool> needed(n, false);
    for (int32_t v : model.outputs) needed[static_cast<std::size_t>(v)] = true;
    for (std::size_t k = n; k-- > 0;) {
        const Mtp4MomentNode& node = model.nodes[k];
        for (const Mtp4LinearTerm& t : node.linear_terms) {
            if (t.node < 0 || static_cast<std::size_t>(t.node) >= k) throw std::logic_error("invalid MTP-4 evaluation graph");
            if (needed[k]) needed[static_cast<std::size_t>(t.node)] = true;
        }
        for (const Mtp4ProductTerm& t : node.product_terms) {
            if (t.a < 0 || t.b < 0 || static_cast<std::size_t>(t.a) >= k || static_cast<std::size_t>(t.b) >= k) {
                throw std::logic_error("invalid MTP-4 evaluation graph");
            }
            if (needed[k]) {
                needed[static_cast<std::size_t>(t.a)] = true;
                needed[static_cast<std::size_t>(t.b)] = true;
            }
        }
    }
    model.evaluation_order.clear();
    for (std::size_t k = 0; k < n; ++k) {
        if (needed[k]) model.evaluation_order.push_back(static_cast<int32_t>(k));
    }
}

}  // namespace

std::vector<int32_t> canonical_basis_permutation(Mtp4BasisFunction& function) {
    const int32_t n = function.rank;
    std::vector<int32_t> p(static_cast<std::size_t>(n));
    std::iota(p.begin(), p.end(), 0);
    std::vector<int32_t> best = p;
    while (std::next_permutation(p.begin(), p.end())) {
        if (relabelling_less(function, p, best)) best = p;
    }
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<int32_t> rewritten(function.indices.size());
    for (std::size_t k = 0; k < un; ++k) rewritten[k] = function.indices[static_cast<std::size_t>(best[k])];
    for (std::size_t r = 0; r < un; ++r) {
        for (std::size_t c = 0; c < un; ++c) rewritten[un + r * un + c] = matrix_entry(function, best[r], best[c]);
    }
    function.indices = std::move(rewritten);
    return best;
}

Mtp4Split split_basis_function(const Mtp4BasisFunction& function, const std::vector<int32_t>& colour) {
    std::vector<int32_t> positions[2];
    for (int32_t i = 0; i < function.rank; ++i) positions[colour[static_cast<std::size_t>(i)] != 0].push_back(i);
    Mtp4BasisFunction blocks[2];
    std::vector<int32_t> perms[2];
    for (int side = 0; side < 2; ++side) {
        const std::vector<int32_t>& pos = positions[side];
        const std::size_t s = pos.size();
        Mtp4BasisFunction& block = blocks[side];
        block.rank = static_cast<int32_t>(s);
        block.indices.resize(s + s * s);
        for (std::size_t a = 0; a < s; ++a) {
            block.indices[a] = function.indices[static_cast<std::size_t>(pos[a])];
            for (std::size_t b = 0; b < s; ++b) block.indices[s + a * s + b] = matrix_entry(function, pos[a], pos[b]);
        }
        perms[side] = canonical_basis_permutation(block);
    }
    Mtp4Split out;
    for (int side = 0; side < 2; ++side) {
        for (int32_t k : perms[side]) out.position_map.push_back(positions[side][static_cast<std::size_t>(k)]);
    }
    out.left = std::move(blocks[0]);
    out.right = std::move(blocks[1]);
    return out;
}

const Mtp4ContractionNode& intern_basis_function(NativeMtp4ModelData& model, const Mtp4BasisFunction& function) {
    auto found = model.basis_function_nodes.find(function);
    if (found != model.basis_function_nodes.end()) return found->second;
    Mtp4ContractionNode fresh;
    fresh.rank = function.rank;
    fresh.indices = function.indices;
    Mtp4ContractionNode& node = model.basis_function_nodes.emplace(function, std::move(fresh)).first->second;
    const int32_t n = function.rank;
    for (int32_t i = 0; i < n; ++i) {
        model.radial_funcs_count = std::max(model.radial_funcs_count, function.indices[static_cast<std::size_t>(i)] + 1);
    }
    if (n == 1) return node;

    std::vector<int32_t> best_colour;
    Mtp4Split best_split;
    int64_t best_cut = 0;
    int best_present = 0;
    const uint32_t n_vectors = uint32_t{1} << (n - 1);
    for (uint32_t bits = 1; bits < n_vectors; ++bits) {
        // colour[0] is the most significant of n base-2 digits and is 0.
        std::vector<int32_t> colour(static_cast<std::size_t>(n));
        for (int32_t i = 0; i < n; ++i) colour[static_cast<std::size_t>(i)] = static_cast<int32_t>((bits >> (n - 1 - i)) & 1u);
        int64_t cut = 0;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                if (colour[static_cast<std::size_t>(i)] != colour[static_cast<std::size_t>(j)]) cut += matrix_entry(function, i, j);
            }
        }
        Mtp4Split split = split_basis_function(function, colour);
        const int present = static_cast<int>(model.basis_function_nodes.count(split.left)) +
                            static_cast<int>(model.basis_function_nodes.count(split.right));
        if (best_colour.empty() || cut < best_cut || (cut == best_cut && present > best_present)) {
            best_colour = std::move(colour);
            best_split = std::move(split);
            best_cut = cut;
            best_present = present;
        }
    }
    node.colour = std::move(best_colour);
    node.position_map = best_split.position_map;
    node.left = &intern_basis_function(model, best_split.left);
    node.right = &intern_basis_function(model, best_split.right);
    return node;
}

void compile_native_mtp4_model(NativeMtp4ModelData& model) {
    check_graph_size(model);
    phase_basic_moments(model);
    phase_basic_nodes(model);
    phase_composite_nodes(model);
    phase_dependency_test(model);
    phase_outputs(model);
    build_evaluation_order(model);
}

void read_native_mtp4_model(NativeMtp4Model& model, std::string_view text) { read_document(model.data, text); }

void load_native_mtp4_model(NativeMtp4Model& model, const std::string& path) {
    const std::string message = "cannot open MTP-4 JSON potential '" + escaped_bytes(path) + "'";
    ModelFile file;
    if (!file.open(path)) refuse(message);
    std::string text;
    if (!file.read_rest(text)) refuse(message);
    read_native_mtp4_model(model, text);
}

}  // namespace zentravolix
