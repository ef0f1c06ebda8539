/*
 * Loads an MTP-4 potential from JSON text into NativeMtp4ModelData. read_document parses the whole
 * document and copies the species order, the params and the optional scaling; read_radial_basis
 * fills the radial basis record according to its class; read_basis_function checks each basis
 * function against the bounds in mtp4_model.hpp. The summed split_search_work of all functions
 * must stay within kMtp4MaxSearchWork before the functions are sorted, deduplicated, interned and
 * compiled into the evaluation graph. Only after compiling is params checked to be long enough for
 * the radial coefficients, one value per output and one per species.
 */
#include "mtp/mtp4_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/model_file.hpp"
#include "mtp/json.hpp"
#include "mtp/mtp4_compiler.hpp"

namespace zentravolix {

namespace {

using mtp4_detail::matrix_entry;
using mtp4_detail::tensor_free_count;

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

// Evaluates the sum over l = 0..25 of coefficients[l] cos(2 l theta), so it reads exactly 26
// coefficients. In kCinfNormCoefficients the magnitudes fall as l grows, so running l downward
// adds the smallest terms first.
double cosine_series(const double* coefficients, double theta) {
    double sum = 0.0;
    for (int l = 25; l >= 0; --l) sum += std::cos(static_cast<double>(l + l) * theta) * coefficients[l];
    return sum;
}

// Reads one element of "basis_functions" and checks what the compiler
// relies on: a square matrix of non-negative entries, symmetric, no tensor
// sharing more index pairs than its rank, and sizes within the bounds.
Mtp4BasisFunction read_basis_function(const JsonRef& entry) {
    if (entry.kind() != JsonValue::kArray) throw_invalid("MTP-4 mtp_basis entry must be an integer array");
    std::vector<int32_t> values;
    values.reserve(entry.size());
    for (const JsonRef v : entry) values.push_back(json_as_int(v));
    const int64_t L = static_cast<int64_t>(values.size());
    // The array holds n values followed by an n by n matrix, so L = n(n + 1). For example, L = 6
    // gives sqrt(25) = 5 and n = 2, which passes. L = 5 gives sqrt(21) ≈ 4.58 and rounds to n = 2,
    // but 2 * 3 != 5, so it throws.
    const int64_t n = std::llround((std::sqrt(4.0 * static_cast<double>(L) + 1.0) - 1.0) / 2.0);
    if (n < 1 || L != n * (n + 1)) throw_invalid("MTP-4 basis function has a nonsquare tensor matrix");
    for (int32_t v : values) {
        if (v < 0) throw_invalid("MTP-4 basis function contains a negative index");
    }
    // Checked before f is built, so every loop below runs over at most kMtp4MaxTensors rows.
    if (n > kMtp4MaxTensors) {
        throw_invalid("MTP-4 basis function has more than " + std::to_string(kMtp4MaxTensors) + " tensors");
    }
    Mtp4BasisFunction f{static_cast<int32_t>(n), std::move(values)};
    // For each tensor this bounds its radial index and its diagonal entry (its rank), then
    // compares every matrix entry with its transpose: n^2 comparisons per function.
    for (int32_t i = 0; i < f.rank; ++i) {
        if (f.indices[static_cast<std::size_t>(i)] > kMtp4MaxRadialIndex) {
            throw_invalid("MTP-4 basis function has a radial function index above " + std::to_string(kMtp4MaxRadialIndex));
        }
        if (matrix_entry(f, i, i) > kMtp4MaxTensorRank) {
            throw_invalid("MTP-4 basis function has a tensor rank above " + std::to_string(kMtp4MaxTensorRank));
        }
        for (int32_t j = 0; j < f.rank; ++j) {
            if (matrix_entry(f, i, j) != matrix_entry(f, j, i)) {
                throw_invalid("MTP-4 basis function has an asymmetric tensor matrix");
            }
        }
    }
    // This runs only after the whole matrix has passed the symmetry test above.
    for (int32_t i = 0; i < f.rank; ++i) {
        if (tensor_free_count(f, i) < 0) throw_invalid("MTP-4 basis function tensor shares more index pairs than its rank");
    }
    return f;
}

// Matrix entries the split search of an n-tensor function compares at
// most: every colouring canonicalises both blocks, s! orderings of s^2
// entries each (and as much again for the blocks interned below it).
double split_search_work(int32_t n) {
    // For example, n = 3 gives s0 = 1: 1 * (1 * 1 + 2 * 4) = 9, and s0 = 2: 2 * (2 * 4 + 1 * 1) =
    // 18. The total is 27, doubled to 54. For n = 1 the loop is empty and the result is 0.
    double work = 0.0;
    double choose = 1.0;  // C(n - 1, s0 - 1)
    for (int32_t s0 = 1; s0 < n; ++s0) {
        // This steps C(n - 1, s0 - 2) to C(n - 1, s0 - 1) by multiplying by (n - s0 + 1) / (s0 -
        // 1), so no factorial is formed.
        if (s0 > 1) choose = choose * static_cast<double>(n - s0 + 1) / static_cast<double>(s0 - 1);
        const int32_t s1 = n - s0;
        work += choose * (std::tgamma(s0 + 1.0) * s0 * s0 + std::tgamma(s1 + 1.0) * s1 * s1);
    }
    return 2.0 * work;
}

// "radial_basis" must be a two-element array of [class name, object]. basis_size is read for every
// class before the class decides which other fields it takes.
void read_radial_basis(NativeMtp4ModelData& data, const JsonRef& potential) {
    const JsonRef entry = potential.at("radial_basis");
    if (entry.kind() != JsonValue::kArray || entry.size() != 2) throw_invalid("invalid MTP-4 radial_basis JSON");
    Mtp4RadialBasis& rb = data.radial_basis;
    rb.class_name = json_as_string(entry.index(0));
    const JsonRef object = entry.index(1);
    rb.basis_size = json_as_int(object.at("basis_size"));
    // This class takes its distance from "cutoff" and uses kVdwDampedDefaults when "params" is
    // absent. It returns before max_dist_sq, recurrence and cutoff_sq are set, so those fields
    // keep their zero defaults.
    if (rb.class_name == "RadialBasisVdwDamped") {
        rb.min_dist = 0.0;
        rb.max_dist = json_as_number(object.at("cutoff"));
        if (const std::optional<JsonRef> found = object.find("params")) {
            rb.damping_params.reserve(found->size());
            for (const JsonRef v : *found) rb.damping_params.push_back(json_as_number(v));
        } else {
            rb.damping_params.assign(std::begin(kVdwDampedDefaults), std::end(kVdwDampedDefaults));
        }
        // The negated comparison also rejects a NaN cutoff. Only basis sizes 1 and 2 are accepted,
        // and at least two damping values are required.
        if ((rb.basis_size != 1 && rb.basis_size != 2) || !(rb.max_dist > 0.0) || rb.damping_params.size() < 2) {
            throw_invalid("invalid MTP-4 RadialBasisVdwDamped parameters");
        }
        return;
    }
    rb.min_dist = json_as_number(object.at("mindist"));
    rb.max_dist = json_as_number(object.at("maxdist"));
    // The upper bound of 21 matches the 21 rows of kVdwRecurrence. The negated comparisons reject
    // NaN distances as well as out-of-order ones.
    if (rb.basis_size < 1 || rb.basis_size > 21 || !(rb.min_dist < rb.max_dist) || !(rb.min_dist >= 0.0)) {
        throw_invalid("invalid MTP-4 radial basis parameters");
    }
    rb.max_dist_sq = rb.max_dist * rb.max_dist;
    // RadialBasisChebyshev returns with these rows all zero and cutoff_sq still 0.
    rb.recurrence.assign(static_cast<std::size_t>(rb.basis_size), {0.0, 0.0, 0.0});
    if (rb.class_name == "RadialBasisChebyshev") return;
    if (rb.class_name == "RadialBasisVdw") {
        if (!(rb.min_dist > 0.0)) throw_invalid("RadialBasisVdw requires mindist > 0");
        for (std::size_t j = 0; j < rb.recurrence.size(); ++j) {
            rb.recurrence[j] = {kVdwRecurrence[j][0], kVdwRecurrence[j][1], kVdwRecurrence[j][2]};
        }
        // For example, mindist = 2 gives cutoff_sq = 4 * 1.02 = 4.08.
        rb.cutoff_sq = (rb.min_dist * rb.min_dist) * 1.02;
        return;
    }
    if (rb.class_name == "RadialBasisCinf") {
        const double a = rb.min_dist / rb.max_dist;
        // The series hold for a <= 0.8 only; beyond, acos(1.25 a) is not a
        // number and so would be every basis value.
        if (!(a <= 0.8)) throw_invalid("MTP-4 RadialBasisCinf requires mindist / maxdist at most 0.8");
        // For example, a = 0.5 gives cutoff_sq = 49.5 / 50 max_dist_sq = 0.99 max_dist_sq,
        // exponent_scale = -2 * 0.75 = -1.5 and theta = acos(0.625).
        rb.cutoff_sq = ((49.0 + a) * rb.max_dist_sq) / 50.0;
        rb.exponent_scale = (1.0 - a * a) * (-2.0);
        const double theta = std::acos(1.25 * a);
        for (std::size_t j = 0; j < rb.recurrence.size(); ++j) {
            for (std::size_t k = 0; k < 3; ++k) rb.recurrence[j][k] = cosine_series(kCinfCoefficients[j][k], theta);
        }
        rb.norm = cosine_series(kCinfNormCoefficients, theta);
        return;
    }
    // An unknown class is reported only after basis_size and the distances pass, so invalid
    // distances throw the range error first.
    throw_invalid("unsupported native MTP-4 radial basis JSON class");
}

// species_order gives model species i the calculator's species[i]; any
// other list would be a mapping the calculator does not apply.
void check_species_order(const std::vector<int32_t>& order) {
    // For example, {0, 2, 1} fails at i = 1. An empty list passes.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != static_cast<int32_t>(i)) {
            throw_invalid("MTP-4 species_order must be 0, 1, ..., species count - 1 in order");
        }
    }
}

// The document is checked whole first (its parse errors come before any
// other), then read in place: values the schema does not name are stepped
// over, never built, and numbers go straight into the model's lists, each
// sized once by counting its elements. Loading costs the text and what the
// model keeps.
void read_document(NativeMtp4ModelData& data, std::string_view text) {
    // Parsing the whole text here makes syntax errors surface before any key lookup.
    const JsonDocument document(text);
    JsonRef root = document.root();
    // A [string, object] wrapper is unwrapped, and its class string is ignored.
    if (root.kind() == JsonValue::kArray && root.size() == 2 && root.index(0).kind() == JsonValue::kString) {
        root = root.index(1);
    }
    if (root.kind() != JsonValue::kObject) throw_invalid("MTP-4 potential JSON must be an object or [class, object]");
    // "PairDescriptorPot" takes precedence when both spellings are present.
    const std::optional<JsonRef> upper = root.find("PairDescriptorPot");
    const JsonRef potential = upper ? *upper : root.at("pair_descriptor_pot");
    const JsonRef basis = root.at("mtp_basis");

    // The reset happens only after the document is parsed and its two top-level sections are
    // located.
    data = NativeMtp4ModelData{};
    const JsonRef species = potential.at("species_order");
    data.species_order.reserve(species.size());
    for (const JsonRef v : species) data.species_order.push_back(json_as_int(v));
    data.species_count = static_cast<int32_t>(data.species_order.size());
    check_species_order(data.species_order);
    const JsonRef params = potential.at("params");
    data.params.reserve(params.size());
    for (const JsonRef v : params) data.params.push_back(json_as_number(v));
    // Only the first element of "hypers" is read. When "hypers" is absent or empty, scaling keeps
    // its default of 1.0.
    if (const std::optional<JsonRef> hypers = potential.find("hypers"); hypers && hypers->begin() != hypers->end()) {
        data.scaling = json_as_number(*hypers->begin());
    }
    read_radial_basis(data, potential);
    data.is_orth = json_as_bool(basis.at("is_orth"));
    const JsonRef entries = basis.at("basis_functions");
    const std::size_t n_entries = entries.size();
    // The count is bounded before any entry is read or reserved.
    if (static_cast<int64_t>(n_entries) > kMtp4MaxBasisFunctions) {
        throw_invalid("MTP-4 mtp_basis has more than " + std::to_string(kMtp4MaxBasisFunctions) + " basis functions");
    }
    data.basis_functions.reserve(n_entries);
    for (const JsonRef entry : entries) data.basis_functions.push_back(read_basis_function(entry));
    // The work is summed over every entry as written, duplicates included, because the limit is
    // checked before deduplication.
    double search = 0.0;
    for (const Mtp4BasisFunction& f : data.basis_functions) search += split_search_work(f.rank);
    if (search > kMtp4MaxSearchWork) throw_invalid("MTP-4 basis exceeds the work limit of its contraction search");

    // Sorting and removing duplicates fixes the output order and interns each distinct function
    // once. compile_native_mtp4_model runs only after all functions are interned.
    std::sort(data.basis_functions.begin(), data.basis_functions.end());
    data.basis_functions.erase(std::unique(data.basis_functions.begin(), data.basis_functions.end()),
                               data.basis_functions.end());
    for (const Mtp4BasisFunction& f : data.basis_functions) intern_basis_function(data, f);
    compile_native_mtp4_model(data);

    const char* kShort = "MTP-4 params is shorter than the parsed descriptor basis";
    const int64_t S = data.species_count;
    // For example, S = 2, R = 3 and D = 8 need 4 * 3 * 8 = 96 radial coefficients. With 10 outputs
    // and 2 species this gives 108. The checked helpers receive kShort as their message.
    int64_t needed = checked_product(kShort, S, S, data.radial_funcs_count, data.radial_basis.basis_size);
    needed = checked_add(checked_add(needed, static_cast<int64_t>(data.outputs.size()), kShort), S, kShort);
    if (static_cast<int64_t>(data.params.size()) < needed) throw_invalid(kShort);
}

}  // namespace

void read_native_mtp4_model(NativeMtp4Model& model, std::string_view text) { read_document(model.data, text); }

// The same message is used whether opening or reading fails, and the path is passed through
// escaped_bytes first.
void load_native_mtp4_model(NativeMtp4Model& model, const std::string& path) {
    const std::string message = "cannot open MTP-4 JSON potential '" + escaped_bytes(path) + "'";
    ModelFile file;
    if (!file.open(path)) throw_invalid(message);
    std::string text;
    if (!file.read_rest(text)) throw_invalid(message);
    read_native_mtp4_model(model, text);
}

}  // namespace zentravolix
