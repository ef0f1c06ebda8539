// Compression of the raw PolySOAP power spectrum into output features.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soap/polysoap_options.hpp"

namespace zentravolix {

// Lower-cases ASCII letters; "none" and "off" become the empty text.
std::string normalize_option_text(const std::string& text);

// The kinds of compression text; `invalid` is refused by compute.
enum class PolySoapCompression { none, trivial, reduced, invalid };

struct PolySoapCompressionKind {
    PolySoapCompression kind = PolySoapCompression::invalid;
    int32_t a = 0;  // reduced form a_b only
    int32_t b = 0;
};

PolySoapCompressionKind poly_soap_compression_kind(const std::string& text);

// Number of output features. Arithmetic that leaves the signed 64-bit range
// saturates; a compression text compute refuses counts 0.
int64_t poly_soap_feature_count(const PolySoapOptions& options);

// Output feature f is the sum over entries begin[f] .. begin[f+1]-1, in
// order from 0, of raw[index] * weight.
struct PolySoapCompressionPlan {
    std::vector<int64_t> begin;  // features + 1
    std::vector<int64_t> index;
    std::vector<double> weight;

    int64_t features() const { return static_cast<int64_t>(begin.size()) - 1; }
};

// For options that passed the compute checks.
PolySoapCompressionPlan build_poly_soap_plan(const PolySoapOptions& options);

}  // namespace zentravolix
