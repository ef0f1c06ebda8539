/*
 * Counts and builds the linear map from the raw PolySOAP power spectrum to the output features.
 * The raw spectrum holds one value per channel pair (i <= j) and per l, with pairs in row-major
 * upper-triangle order. poly_soap_feature_count sizes the output, using wide saturating arithmetic
 * so that oversized options show up as a clamped count. build_poly_soap_plan turns that count into
 * a too-large error or into a plan. Each plan is a list of (target, raw, weight) entries, grouped
 * by target into begin/index/weight arrays.
 */
#include "soap/polysoap_plan.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/checked.hpp"

namespace zentravolix {

namespace {

using Wide = __int128;

// Bounds used by saturate, so any count outside int64 collapses to one of its two ends.
constexpr Wide kMaxCount = std::numeric_limits<int64_t>::max();
constexpr Wide kMinCount = std::numeric_limits<int64_t>::min();

// Any overflowed count reads as the int64 maximum, which build_poly_soap_plan treats as too large
// rather than as a real count.
int64_t saturate(Wide value) {
    if (value > kMaxCount) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < kMinCount) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// Products of counts that may each be near the 64-bit range: the wide type
// holds any product of two of them; beyond that the value only has to stay
// beyond the range, so it is clamped before the next product.
Wide clamp_wide(Wide value) {
    // 2^100 is still far outside the int64 range, so a clamped value saturates to the same end as
    // the true value would.
    constexpr Wide limit = static_cast<Wide>(1) << 100;
    return std::max(-limit, std::min(limit, value));
}

Wide mul(Wide a, Wide b) { return clamp_wide(clamp_wide(a) * clamp_wide(b)); }

// N, the total number of radial channels over all species, is summed in the wide type so that many
// int32 entries cannot overflow.
Wide channel_total(const std::vector<int32_t>& alpha_max) {
    Wide total = 0;
    for (int32_t m : alpha_max) {
        total += m;
    }
    return total;
}

// Pairs (i <= j < N) with i or j among the distinct block starts in [0, N).
Wide trivial_pairs(const std::vector<int32_t>& alpha_max, Wide N) {
    std::vector<Wide> starts;
    Wide start = 0;
    for (int32_t m : alpha_max) {
        // A zero-sized block repeats the previous start and a start at N has no channel, so only
        // starts inside [0, N) are kept; the duplicates are removed below.
        if (start >= 0 && start < N) {
            starts.push_back(start);
        }
        start += m;
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    Wide pairs = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const Wide b = starts[k];
        pairs += N - b;                                 // i = b, any j >= b
        // The starts are sorted, so exactly k of them lie below b. The other b - k indices below b
        // are counted here, and pairs of two starts are not counted twice.
        pairs += (b + 1) - static_cast<Wide>(k + 1);    // j = b, i < b not a start
    }
    return pairs;
}

}  // namespace

std::string normalize_option_text(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Bytes are folded as unsigned values: only ASCII capitals change.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') {
            c = static_cast<char>(u - 'A' + 'a');
        }
    }
    if (out == "none" || out == "off") {
        out.clear();
    }
    return out;
}

// Expects text already passed through normalize_option_text. Anything not matched, such as "3_0"
// or "Trivial", keeps the default invalid kind.
PolySoapCompressionKind poly_soap_compression_kind(const std::string& text) {
    PolySoapCompressionKind kind;
    if (text.empty()) {
        kind.kind = PolySoapCompression::none;
    } else if (text == "trivial") {
        kind.kind = PolySoapCompression::trivial;
    } else if (text.size() == 3 && text[1] == '_' && text[0] >= '0' && text[0] <= '2' && text[2] >= '0' &&
               text[2] <= '2') {
        kind.kind = PolySoapCompression::reduced;
        kind.a = text[0] - '0';
        kind.b = text[2] - '0';
    }
    return kind;
}

int64_t poly_soap_feature_count(const PolySoapOptions& options) {
    // Returning early keeps alpha_max[0] below from reading an empty vector.
    if (options.alpha_max.empty()) {
        return 0;
    }
    const PolySoapCompressionKind kind = poly_soap_compression_kind(normalize_option_text(options.compression));
    const Wide L = static_cast<Wide>(options.l_max) + 1;
    const Wide N = channel_total(options.alpha_max);
    const Wide S = static_cast<Wide>(options.alpha_max.size());
    const Wide n = options.alpha_max[0];
    switch (kind.kind) {
        case PolySoapCompression::none:
            // With no compression every channel pair is kept, so alpha_max {2,3} with l_max 6
            // gives 15 pairs * 7 = 105 features.
            return saturate(mul(mul(N, N + 1) / 2, L));
        case PolySoapCompression::trivial:
            return saturate(mul(trivial_pairs(options.alpha_max, N), L));
        case PolySoapCompression::reduced: {
            // For a_b, a governs the radial index and b the species index: 0 drops it, 1 keeps it
            // on the P side only, and 2 keeps it on both sides. Example: n = 3, S = 2 and "2_1"
            // give P = 6 and Q = 3, so 18 * L features.
            const Wide P = (kind.a >= 1 ? n : 1) * (kind.b >= 1 ? S : 1);
            const Wide Q = (kind.a == 2 ? n : 1) * (kind.b == 2 ? S : 1);
            // With no index kept on one side only, P equals Q and the two sides commute, so only
            // the upper triangle of the P x P pairs is stored.
            const bool symmetric = (kind.a != 1) && (kind.b != 1);
            return saturate(symmetric ? mul(mul(P, P + 1) / 2, L) : mul(mul(P, Q), L));
        }
        case PolySoapCompression::invalid:
            break;
    }
    return 0;
}

namespace {

struct PlanEntry {
    int64_t target;
    int64_t raw;
    double weight;
};

// Builds the plan by counting sort: counts per target go into begin[target + 1] and a prefix sum
// turns them into offsets. Every target must lie in [0, features).
PolySoapCompressionPlan plan_from_entries(int64_t features, const std::vector<PlanEntry>& entries) {
    PolySoapCompressionPlan plan;
    plan.begin.assign(static_cast<std::size_t>(features) + 1, 0);
    for (const PlanEntry& e : entries) {
        ++plan.begin[static_cast<std::size_t>(e.target) + 1];
    }
    for (int64_t f = 0; f < features; ++f) {
        plan.begin[f + 1] += plan.begin[f];
    }
    plan.index.resize(entries.size());
    plan.weight.resize(entries.size());
    // fill starts at each feature's first slot, so entries keep their input order within a
    // feature, which is the summation order the plan promises.
    std::vector<int64_t> fill(plan.begin.begin(), plan.begin.end() - 1);
    for (const PlanEntry& e : entries) {
        const int64_t slot = fill[static_cast<std::size_t>(e.target)]++;
        plan.index[slot] = e.raw;
        plan.weight[slot] = e.weight;
    }
    return plan;
}

// Raw indices follow the same order as the spectrum: pairs (i <= j) row-major, then l, with raw
// index pair * L + l.
PolySoapCompressionPlan plan_of(const PolySoapOptions& options, int64_t features) {
    const PolySoapCompressionKind kind = poly_soap_compression_kind(normalize_option_text(options.compression));
    const int64_t L = static_cast<int64_t>(options.l_max) + 1;
    const int64_t S = static_cast<int64_t>(options.alpha_max.size());
    int64_t N = 0;
    for (int32_t m : options.alpha_max) {
        N += m;
    }
    std::vector<PlanEntry> entries;
    entries.reserve(static_cast<std::size_t>(features));

    if (kind.kind == PolySoapCompression::none) {
        for (int64_t f = 0; f < features; ++f) {
            entries.push_back({f, f, 1.0});
        }
        return plan_from_entries(features, entries);
    }

    if (kind.kind == PolySoapCompression::trivial) {
        // is_start marks the first channel of each species block; a pair is kept when either of
        // its channels is such a start.
        std::vector<char> is_start(static_cast<std::size_t>(N), 0);
        int64_t start = 0;
        for (int32_t m : options.alpha_max) {
            is_start[static_cast<std::size_t>(start)] = 1;
            start += m;
        }
        int64_t raw_pair = 0;
        int64_t kept = 0;
        for (int64_t i = 0; i < N; ++i) {
            for (int64_t j = i; j < N; ++j, ++raw_pair) {
                if (is_start[i] || is_start[j]) {
                    for (int64_t l = 0; l < L; ++l) {
                        // Kept pairs are renumbered consecutively, so target kept * L + l stays
                        // below the count computed by trivial_pairs.
                        entries.push_back({kept * L + l, raw_pair * L + l, 1.0});
                    }
                    ++kept;
                }
            }
        }
        return plan_from_entries(features, entries);
    }

    // Reduced forms a_b: every species has n channels.
    constexpr double kDouble = 1.4142135623730951;
    constexpr double kSplit = 0.7071067811865475;
    const int64_t n = options.alpha_max[0];
    const int64_t Pr = kind.a >= 1 ? n : 1;
    const int64_t Ps = kind.b >= 1 ? S : 1;
    const int64_t Qr = kind.a == 2 ? n : 1;
    const int64_t Qs = kind.b == 2 ? S : 1;
    const int64_t P = Pr * Ps;
    const int64_t Q = Qr * Qs;
    const bool symmetric = (kind.a != 1) && (kind.b != 1);
    // Channel c belongs to species c / n with radial index c % n. Taking both modulo the kept
    // extent folds a dropped index to 0. Example: Pr = 1, Ps = S and n = 3 map c = 4 to 1.
    auto p_of = [&](int64_t c) { return Pr * ((c / n) % Ps) + ((c % n) % Pr); };
    auto q_of = [&](int64_t c) { return Qr * ((c / n) % Qs) + ((c % n) % Qr); };
    int64_t raw_pair = 0;
    for (int64_t x = 0; x < N; ++x) {
        for (int64_t y = x; y < N; ++y, ++raw_pair) {
            for (int64_t l = 0; l < L; ++l) {
                const int64_t r = raw_pair * L + l;
                if (symmetric) {
                    const int64_t lo = std::min(p_of(x), p_of(y));
                    const int64_t hi = std::max(p_of(x), p_of(y));
                    // Row-major index of (lo, hi) in the upper triangle of a P x P matrix. For P =
                    // 3: (0,0) -> 0, (0,2) -> 2, (1,1) -> 3, (2,2) -> 5.
                    const int64_t target = (lo * (2 * P + 1 - lo) / 2 + (hi - lo)) * L + l;
                    // An off-diagonal raw pair stands for both (x,y) and (y,x). When both fall on
                    // the same compressed diagonal slot, a single entry carries the larger weight.
                    entries.push_back({target, r, (x != y && lo == hi) ? kDouble : 1.0});
                } else if (x == y) {
                    entries.push_back({(p_of(x) * Q + q_of(x)) * L + l, r, 1.0});
                } else {
                    // Raw pair x < y feeds both orders. When the two targets differ, the value is
                    // split between them with equal weights, and when they coincide one entry gets
                    // the larger weight.
                    const int64_t A = (p_of(x) * Q + q_of(y)) * L + l;
                    const int64_t B = (p_of(y) * Q + q_of(x)) * L + l;
                    if (A == B) {
                        entries.push_back({A, r, kDouble});
                    } else {
                        entries.push_back({A, r, kSplit});
                        entries.push_back({B, r, kSplit});
                    }
                }
            }
        }
    }
    return plan_from_entries(features, entries);
}

// Entries are taken a feature at a time (the split reduced forms take two
// for some), then indexed by feature.
constexpr HeldKind kPlanEntries{"PolySOAP compression plan", "features",
                                sizeof(PlanEntry) + sizeof(int64_t) + sizeof(double) + sizeof(int64_t)};

}  // namespace

// A negative or maximal count can only come from saturation, so it is refused before any memory is
// reserved. Otherwise holding is given the feature count and builds the plan.
PolySoapCompressionPlan build_poly_soap_plan(const PolySoapOptions& options) {
    const int64_t features = poly_soap_feature_count(options);
    if (features < 0 || features == std::numeric_limits<int64_t>::max()) {
        // A count that saturated: at least the largest 64-bit count.
        throw_too_large(kPlanEntries, static_cast<long double>(std::numeric_limits<int64_t>::max()), {}, true);
    }
    return holding(kPlanEntries, static_cast<long double>(features), [&] { return plan_of(options, features); });
}

}  // namespace zentravolix
