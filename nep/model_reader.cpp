#include "nep/model_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/model_file.hpp"

namespace zentravolix {

namespace {


constexpr std::array<const char*, 94> kElementSymbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

[[noreturn]] void too_large(const char* what) { throw std::overflow_error(std::string("NEP ") + what + " is too large"); }

// Tokens are quoted in error messages, which Python decodes as UTF-8: bytes
// that do not form valid UTF-8 are written as \xNN so the message survives.
std::string quoted_token(std::string_view token) { return escaped_bytes(token); }

[[noreturn]] void invalid_token(const char* what, std::string_view token) {
    throw_invalid(std::string("invalid ") + what + ": " + quoted_token(token));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The tokens of one line. Only the first kKeptTokens are kept, the rest are
// counted: no header line is read further than that (a header names at most
// 94 element types, so the longest line read, the cut-off line, has 191
// tokens), and a line of a million tokens costs no table of them.
struct Line {
    static constexpr std::size_t kKeptTokens = 256;
    std::vector<std::string_view> tokens;
    std::size_t count = 0;

    std::size_t size() const { return count; }
    std::string_view operator[](std::size_t i) const {
        if (i >= tokens.size()) {
            throw std::logic_error("NEP header token beyond those kept");
        }
        return tokens[i];
    }
};

// The text line by line, without the comments (from the first '#' on);
// lines without tokens are passed over.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line holding a token; false at the end of the text.
    bool next(Line& line) {
        while (pos_ < text_.size()) {
            std::string_view rest = text_.substr(pos_);
            const std::size_t end = rest.find('\n');
            std::string_view one = rest.substr(0, end);
            pos_ = end == std::string_view::npos ? text_.size() : pos_ + end + 1;
            line.tokens.clear();
            line.count = 0;
            for_each_token(one, [&](std::string_view token) {
                if (line.tokens.size() < Line::kKeptTokens) {
                    line.tokens.push_back(token);
                }
                ++line.count;
            });
            if (line.count > 0) {
                return true;
            }
        }
        return false;
    }

    // The text after the last line returned.
    std::string_view rest() const { return text_.substr(pos_); }

    // Calls fn(token) for every token of `line`, comment dropped.
    template <class Fn>
    static void for_each_token(std::string_view line, Fn&& fn) {
        const std::size_t hash = line.find('#');
        if (hash != std::string_view::npos) {
            line = line.substr(0, hash);
        }
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) {
                ++i;
            }
            const std::size_t first = i;
            while (i < line.size() && !is_space(line[i])) {
                ++i;
            }
            if (i > first) {
                fn(line.substr(first, i - first));
            }
        }
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Calls fn(token) for every token of `text`, line after line.
template <class Fn>
void for_each_text_token(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        LineReader::for_each_token(text.substr(start, end - start), fn);
        start = end + 1;
    }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

uint64_t checked_nep_sum(uint64_t a, uint64_t b, const char* what) {
    uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        too_large(what);
    }
    return out;
}

// Parameters of the network in front of the descriptor blocks.
uint64_t network_parameter_count(int32_t version, uint64_t h1, uint64_t h2, uint64_t d, uint64_t n) {
    const char* what = "network";
    if (h2 > 0) {
        const uint64_t first = checked_nep_product(h1, d + 1, what);
        const uint64_t second = checked_nep_product(h2, h1 + 2, what);
        return checked_nep_sum(checked_nep_product(checked_nep_sum(first, second, what), n, what), 1, what);
    }
    const uint64_t layer = checked_nep_product(h1, d + 2, what);
    if (version == 3) {
        return checked_nep_sum(layer, 1, what);
    }
    if (version == 4) {
        return checked_nep_sum(checked_nep_product(layer, n, what), 1, what);
    }
    return checked_nep_sum(checked_nep_product(checked_nep_sum(layer, 1, what), n, what), 1, what);
}

}  // namespace

int32_t nep_atomic_number(std::string_view symbol) {
    for (std::size_t i = 0; i < kElementSymbols.size(); ++i) {
        if (symbol == kElementSymbols[i]) {
            return static_cast<int32_t>(i + 1);
        }
    }
    return 0;
}

int32_t parse_nep_int(std::string_view token, const char* what) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i == token.size()) {
        invalid_token(what, token);
    }
    int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') {
            invalid_token(what, token);
        }
        value = value * 10 + (c - '0');
        if (value > int64_t{1} << 32) {
            invalid_token(what, token);
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        invalid_token(what, token);
    }
    return static_cast<int32_t>(value);
}

double parse_nep_double(std::string_view token, const char* what) {
    if (token.empty() || is_space(token.front())) {
        invalid_token(what, token);
    }
    // Numbers in model files always use the C locale's decimal point,
    // whatever locale the process runs in.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(token);
    char* end = nullptr;
    errno = 0;
    const double value = c_locale != nullptr ? strtod_l(text.c_str(), &end, c_locale) : std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) {
        invalid_token(what, token);
    }
    return value;
}

uint64_t checked_nep_product(uint64_t a, uint64_t b, const char* what) {
    uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        too_large(what);
    }
    return out;
}

NepModelPtr load_nep_model(const std::string& path) { return parse_nep_model(read_nep_model_text(path), path); }

std::string read_nep_model_text(const std::string& path) {
    std::string text;
    {
        // Only a regular file is read, and nothing blocks before that is
        // known: a pipe without a writer would wait for one, and a device
        // (/dev/zero) would be read until memory ran out. A path holding a
        // NUL byte names no file this reader can open.
        ModelFile file;
        if (!file.open(path) || !file.read_rest(text)) {
            throw std::runtime_error("could not open NEP model: " + quoted_token(path));
        }
    }
    return text;
}

NepModelPtr parse_nep_model(std::string_view text, const std::string& path) {
    LineReader reader(text);
    auto model = std::make_shared<NepModel>();
    model->model_path = path;

    // Header: nepV N symbol ...
    Line header;
    if (!reader.next(header) || header.size() < 3 || !starts_with(header[0], "nep")) {
        throw_invalid("invalid NEP model header");
    }
    const std::string_view kind = header[0];
    model->version = parse_nep_int(kind.substr(3, 1), "NEP version");
    if (model->version < 3 || model->version > 5) {
        throw_invalid("unsupported NEP model version");
    }
    if (contains(kind, "spin") || contains(kind, "charge") || contains(kind, "dipole") || contains(kind, "polar")) {
        throw_invalid("NepCalculator currently supports ordinary NEP descriptors only");
    }
    const int32_t n_types = parse_nep_int(header[1], "number of NEP atom types");
    if (n_types <= 0 || static_cast<int64_t>(header.size()) != int64_t{n_types} + 2) {
        throw_invalid("NEP model header has an invalid atom type list");
    }
    model->num_types = n_types;
    for (int32_t t = 0; t < n_types; ++t) {
        const std::string_view symbol = header[2 + static_cast<std::size_t>(t)];
        const int32_t z = nep_atomic_number(symbol);
        if (z == 0) {
            throw_invalid("unknown element in NEP model: " + quoted_token(symbol));
        }
        // The species map would be ambiguous.
        if (!model->type_of_atomic_number.emplace(z, t).second) {
            throw_invalid("duplicate element in NEP model: " + quoted_token(symbol));
        }
        model->species.push_back(z);
    }

    auto next_line = [&](Line& line) {
        if (!reader.next(line)) {
            throw_invalid("unexpected end of NEP model");
        }
    };
    // Cutoffs: one pair for every type, or one pair per type; an optional
    // ZBL line before them is skipped.
    Line cutoff;
    next_line(cutoff);
    if (cutoff[0] == "zbl") {
        next_line(cutoff);
    }
    if (starts_with(cutoff[0], "spin_")) {
        throw_invalid("spin NEP descriptors are not supported by NepCalculator");
    }
    if (cutoff[0] != "cutoff") {
        throw_invalid("NEP model is missing cutoff");
    }
    const std::size_t n = static_cast<std::size_t>(n_types);
    model->type_radial_cutoffs.resize(n);
    model->type_angular_cutoffs.resize(n);
    if (cutoff.size() == 5) {
        const double radial = parse_nep_double(cutoff[1], "radial cutoff");
        const double angular = parse_nep_double(cutoff[2], "angular cutoff");
        model->type_radial_cutoffs.assign(n, radial);
        model->type_angular_cutoffs.assign(n, angular);
    } else {
        if (static_cast<uint64_t>(cutoff.size()) != 2 * static_cast<uint64_t>(n) + 3) {
            throw_invalid("NEP cutoff line has an invalid number of values");
        }
        for (std::size_t t = 0; t < n; ++t) {
            model->type_radial_cutoffs[t] = parse_nep_double(cutoff[1 + 2 * t], "radial cutoff");
            model->type_angular_cutoffs[t] = parse_nep_double(cutoff[2 + 2 * t], "angular cutoff");
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        if (!(model->type_radial_cutoffs[t] > 0.0) || !(model->type_angular_cutoffs[t] > 0.0)) {
            throw_invalid("NEP cutoffs must be positive");
        }
        model->radial_cutoff = std::max(model->radial_cutoff, model->type_radial_cutoffs[t]);
        model->angular_cutoff = std::max(model->angular_cutoff, model->type_angular_cutoffs[t]);
    }

    Line n_max;
    next_line(n_max);
    if (n_max.size() != 3 || n_max[0] != "n_max") {
        throw_invalid("invalid NEP n_max line");
    }
    model->n_max_radial = parse_nep_int(n_max[1], "radial n_max");
    model->n_max_angular = parse_nep_int(n_max[2], "angular n_max");

    Line basis;
    next_line(basis);
    if (basis.size() != 3 || basis[0] != "basis_size") {
        throw_invalid("invalid NEP basis_size line");
    }
    model->radial_basis_size = parse_nep_int(basis[1], "radial basis size");
    model->angular_basis_size = parse_nep_int(basis[2], "angular basis size");

    Line l_max;
    next_line(l_max);
    if (l_max.size() < 4 || l_max[0] != "l_max") {
        throw_invalid("invalid NEP l_max line");
    }
    model->l_max = parse_nep_int(l_max[1], "l_max");
    if (model->l_max < 0 || model->l_max > 8) {
        throw_invalid("NEP l_max must be in [0, 8]");
    }
    int32_t flags_on = 0;
    for (std::size_t f = 0; f < 6 && 2 + f < l_max.size(); ++f) {
        model->angular_flags[f] = parse_nep_int(l_max[2 + f], "NEP angular flag") != 0;
        flags_on += model->angular_flags[f] ? 1 : 0;
    }
    model->angular_block_count = model->l_max + flags_on;
    const int64_t n_r = model->n_max_radial;
    const int64_t n_a = model->n_max_angular;
    const int64_t b_r = model->radial_basis_size;
    const int64_t b_a = model->angular_basis_size;
    const int64_t d = (n_r + 1) + int64_t{model->angular_block_count} * (n_a + 1);
    if (n_r < 0 || n_a < 0 || b_r < 0 || b_a < 0 || d < 1 || d > 256) {
        throw_invalid("invalid NEP descriptor dimensions");
    }
    model->feature_count = static_cast<int32_t>(d);

    Line ann;
    next_line(ann);
    if (ann.size() != 3 || ann[0] != "ANN") {
        throw_invalid("invalid NEP ANN line");
    }
    const int32_t h1 = parse_nep_int(ann[1], "NEP first hidden layer size");
    const int32_t h2 = parse_nep_int(ann[2], "NEP second hidden layer size");
    if (h1 <= 0 || h2 < 0) {
        throw_invalid("invalid NEP ANN sizes");
    }
    if (h2 > 0 && model->version != 4) {
        throw_invalid("unsupported two-layer NEP model");
    }
    const uint64_t network = network_parameter_count(model->version, static_cast<uint64_t>(h1),
                                                     static_cast<uint64_t>(h2), static_cast<uint64_t>(d),
                                                     static_cast<uint64_t>(n_types));

    // Parameters: every token after the ANN line. They are counted first;
    // only a block of exactly the expected length is stored, straight into
    // the model's tables (the network parameters are parsed and dropped), so
    // reading costs the text and the model and nothing else. Any other count
    // is reported after every token was parsed, as are sizes beyond 64 bits.
    const std::string_view parameters = reader.rest();
    uint64_t token_count = 0;
    for_each_text_token(parameters, [&](std::string_view) { ++token_count; });
    uint64_t pairs = 0;
    uint64_t radial = 0;
    uint64_t angular = 0;
    uint64_t needed = 0;
    std::exception_ptr size_error;
    try {
        pairs = checked_nep_product(static_cast<uint64_t>(n_types), static_cast<uint64_t>(n_types),
                                    "radial coefficients");
        radial = checked_nep_product(
            checked_nep_product(static_cast<uint64_t>(n_r + 1), static_cast<uint64_t>(b_r + 1), "radial basis"), pairs,
            "radial coefficients");
        angular = checked_nep_product(
            checked_nep_product(static_cast<uint64_t>(n_a + 1), static_cast<uint64_t>(b_a + 1), "angular basis"),
            pairs, "angular coefficients");
        const char* total_what = "parameter block";
        needed = checked_nep_sum(
            checked_nep_sum(checked_nep_sum(network, radial, total_what), angular, total_what),
            static_cast<uint64_t>(d), total_what);
    } catch (const std::overflow_error&) {
        size_error = std::current_exception();
    }
    if (size_error || token_count != needed) {
        for_each_text_token(parameters, [](std::string_view token) { parse_nep_double(token, "NEP parameter"); });
        if (size_error) {
            std::rethrow_exception(size_error);
        }
        // Values left over mean the header does not describe the blocks:
        // every block would be read from the wrong place.
        throw_invalid(token_count < needed ? "NEP model parameter block is truncated" : "NEP model parameter block is too long");
    }

    // Every count below is at most the number of tokens in the text. The
    // file holds a coefficient block as [n][k][P] with P fastest; the model
    // keeps it as [P][n][k].
    const auto p = static_cast<int64_t>(pairs);
    const auto radial_nk = (n_r + 1) * (b_r + 1);
    const auto angular_nk = (n_a + 1) * (b_a + 1);
    model->radial_coefficients.resize(static_cast<std::size_t>(radial));
    model->angular_coefficients.resize(static_cast<std::size_t>(angular));
    model->descriptor_scale.resize(static_cast<std::size_t>(d));
    uint64_t k = 0;
    for_each_text_token(parameters, [&](std::string_view token) {
        const double value = parse_nep_double(token, "NEP parameter");
        const uint64_t index = k++;
        if (index < network) {
            return;
        }
        uint64_t j = index - network;
        if (j < radial) {
            const auto pair = static_cast<int64_t>(j % static_cast<uint64_t>(p));
            const auto nk = static_cast<int64_t>(j / static_cast<uint64_t>(p));
            model->radial_coefficients[static_cast<std::size_t>(pair * radial_nk + nk)] = value;
            return;
        }
        j -= radial;
        if (j < angular) {
            const auto pair = static_cast<int64_t>(j % static_cast<uint64_t>(p));
            const auto nk = static_cast<int64_t>(j / static_cast<uint64_t>(p));
            model->angular_coefficients[static_cast<std::size_t>(pair * angular_nk + nk)] = value;
            return;
        }
        model->descriptor_scale[static_cast<std::size_t>(j - angular)] = value;
    });
    model->pair_radial_cutoffs.resize(static_cast<std::size_t>(p));
    model->pair_angular_cutoffs.resize(static_cast<std::size_t>(p));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            model->pair_radial_cutoffs[i * n + j] =
                (model->type_radial_cutoffs[i] + model->type_radial_cutoffs[j]) / 2.0;
            model->pair_angular_cutoffs[i * n + j] =
                (model->type_angular_cutoffs[i] + model->type_angular_cutoffs[j]) / 2.0;
        }
    }
    return model;
}

}  // namespace zentravolix
