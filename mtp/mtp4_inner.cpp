#include "mtp/mtp4_inner.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace zentravolix {

namespace {

[[noreturn]] void bad_descriptor() { throw std::logic_error("invalid MTP-4 composite descriptor"); }

// Checks the layout of a descriptor and returns each tensor's number of
// free index slots: its rank minus the pairs it shares with the others.
std::vector<int64_t> free_slot_counts(const Mtp4CompositeDescriptor& d) {
    const int64_t n = d.rank;
    if (n < 1 || static_cast<int64_t>(d.indices.size()) != n + n * n) bad_descriptor();
    auto m = [&](int64_t i, int64_t j) { return static_cast<int64_t>(d.indices[static_cast<std::size_t>(n + i * n + j)]); };
    std::vector<int64_t> free(static_cast<std::size_t>(n));
    int64_t total = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (d.indices[static_cast<std::size_t>(i)] < 0) bad_descriptor();
        int64_t shared = 0;
        for (int64_t j = 0; j < n; ++j) {
            if (m(i, j) < 0 || m(i, j) != m(j, i)) bad_descriptor();
            if (j != i) shared += m(i, j);
        }
        const int64_t e = m(i, i) - shared;
        if (e < 0) bad_descriptor();
        free[static_cast<std::size_t>(i)] = e;
        total += e;
    }
    if (total != static_cast<int64_t>(d.digits.size())) bad_descriptor();
    for (int32_t digit : d.digits) {
        if (digit < 0 || digit > 2) bad_descriptor();
    }
    return free;
}

// The sum over the axes of the first remaining shared pair, recursively;
// `w` and `triples` are restored before returning.
Mtp4Quad contract(int32_t n, std::vector<int32_t>& w, std::vector<Mtp4Triple>& triples) {
    const std::size_t un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i) {
        for (std::size_t j = i + 1; j < un; ++j) {
            int32_t& mij = w[un + i * un + j];
            if (mij <= 0) continue;
            int32_t& mji = w[un + j * un + i];
            --mij;
            --mji;
            Mtp4Quad sum;
            for (std::size_t t = 0; t < 3; ++t) {
                ++triples[i][t];
                ++triples[j][t];
                sum = Mtp4Quad::add(sum, contract(n, w, triples));
                --triples[i][t];
                --triples[j][t];
            }
            ++mij;
            ++mji;
            return sum;
        }
    }
    // No shared pair left: one group per run of equal radial index.
    Mtp4Quad product(1.0);
    std::size_t start = 0;
    while (start < un) {
        std::size_t end = start;
        while (end < un && w[end] == w[start]) ++end;
        const std::vector<Mtp4Triple> group(triples.begin() + static_cast<std::ptrdiff_t>(start),
                                            triples.begin() + static_cast<std::ptrdiff_t>(end));
        product = Mtp4Quad::multiply(product, multi_integrate_sq(group));
        if (product.c[0] == 0.0) return Mtp4Quad();  // the remaining groups cannot change a zero
        start = end;
    }
    return product;
}

// Enumerates one monomial per tensor, counting how often each is chosen.
class GroupWalk {
public:
    explicit GroupWalk(const std::vector<const Mtp4ReducedExpansion*>& expansions) : expansions_(expansions) {}

    Mtp4Quad run() {
        visit(0, Mtp4Quad(1.0));
        return total_;
    }

private:
    void visit(std::size_t k, const Mtp4Quad& running) {
        if (k == expansions_.size()) {
            finish(running);
            return;
        }
        for (const auto& [monomial, coefficient] : *expansions_[k]) {
            if (coefficient.c[0] == 0.0) continue;  // contributes nothing
            ++counts_[monomial];
            visit(k + 1, Mtp4Quad::multiply(running, coefficient));
            const auto it = counts_.find(monomial);
            if (--it->second == 0) counts_.erase(it);
        }
    }

    // Independent standard normals: E[X^c] = (c - 1)!! for even c, else 0.
    void finish(Mtp4Quad coefficient) {
        for (const auto& entry : counts_) {
            if (entry.second % 2 != 0) return;
        }
        for (const auto& entry : counts_) {
            for (int32_t f = entry.second - 1; f > 1; f -= 2) {
                coefficient = Mtp4Quad::scale(coefficient, static_cast<double>(f));
            }
        }
        total_ = Mtp4Quad::add(total_, coefficient);
    }

    const std::vector<const Mtp4ReducedExpansion*>& expansions_;
    std::map<Mtp4Triple, int32_t> counts_;
    Mtp4Quad total_;
};

}  // namespace

const Mtp4ReducedExpansion& exponent_triple_coefficients(const Mtp4Triple& triple, Mtp4ExpansionMemo& memo) {
    if (const auto it = memo.find(triple); it != memo.end()) return it->second;
    Mtp4ReducedExpansion out;
    const auto [a, b, c] = triple;
    if (c < 2) {
        out.emplace(triple, Mtp4Quad(1.0));
    } else {
        // z^2 = 1 - x^2 - y^2 on unit vectors. Map references stay valid
        // while the memo grows.
        out = exponent_triple_coefficients({a, b, c - 2}, memo);
        for (const Mtp4Triple& minus : {Mtp4Triple{a + 2, b, c - 2}, Mtp4Triple{a, b + 2, c - 2}}) {
            for (const auto& [monomial, coefficient] : exponent_triple_coefficients(minus, memo)) {
                Mtp4Quad& slot = out.try_emplace(monomial).first->second;
                slot = Mtp4Quad::subtract(slot, coefficient);
            }
        }
    }
    return memo.emplace(triple, std::move(out)).first->second;
}

Mtp4Quad multi_integrate_sq(const std::vector<Mtp4Triple>& triples) {
    Mtp4ExpansionMemo memo;
    std::vector<const Mtp4ReducedExpansion*> expansions;
    expansions.reserve(triples.size());
    for (const Mtp4Triple& t : triples) expansions.push_back(&exponent_triple_coefficients(t, memo));
    return GroupWalk(expansions).run();
}

Mtp4Quad integrate_contraction(Mtp4BasisFunction contraction, std::vector<Mtp4Triple> triples) {
    const int64_t n = contraction.rank;
    if (n < 0 || static_cast<int64_t>(contraction.indices.size()) != n + n * n ||
        static_cast<int64_t>(triples.size()) != n) {
        bad_descriptor();
    }
    return contract(contraction.rank, contraction.indices, triples);
}

Mtp4Quad integrate_node_pair(const Mtp4CompositeDescriptor& a, const Mtp4CompositeDescriptor& b) {
    const std::vector<int64_t> free_a = free_slot_counts(a);
    const std::vector<int64_t> free_b = free_slot_counts(b);
    const std::size_t na = static_cast<std::size_t>(a.rank);
    const std::size_t nb = static_cast<std::size_t>(b.rank);
    auto entry = [](const Mtp4CompositeDescriptor& d, std::size_t i, std::size_t j) {
        const std::size_t n = static_cast<std::size_t>(d.rank);
        return d.indices[n + i * n + j];
    };

    // Zero tests by radial index: equal tensor counts in A and B, and an
    // even number of even-rank and of odd-rank tensors in both together.
    struct Stat {
        int64_t count_a = 0, count_b = 0, even = 0, odd = 0, rank_sum = 0;
    };
    std::map<int32_t, Stat> stats;
    for (std::size_t i = 0; i < na; ++i) {
        Stat& s = stats[a.indices[i]];
        const int32_t r = entry(a, i, i);
        ++s.count_a;
        ++(r % 2 == 0 ? s.even : s.odd);
        s.rank_sum += r;
    }
    for (std::size_t i = 0; i < nb; ++i) {
        Stat& s = stats[b.indices[i]];
        const int32_t r = entry(b, i, i);
        ++s.count_b;
        ++(r % 2 == 0 ? s.even : s.odd);
        s.rank_sum += r;
    }
    for (const auto& [mu, s] : stats) {
        if (s.count_a != s.count_b) return Mtp4Quad();
    }
    for (const auto& [mu, s] : stats) {
        if (s.even % 2 != 0 || s.odd % 2 != 0) return Mtp4Quad();
    }

    // Relabel radial indices by (more tensors, larger rank sum, index) first.
    // Indices that occur in neither operand would sort after all that do,
    // so leaving them out gives the same labels.
    std::vector<std::tuple<int64_t, int64_t, int32_t>> keys;
    for (const auto& [mu, s] : stats) keys.emplace_back(-(s.count_a + s.count_b), -s.rank_sum, mu);
    std::stable_sort(keys.begin(), keys.end());
    std::map<int32_t, int32_t> label;
    for (std::size_t p = 0; p < keys.size(); ++p) label[std::get<2>(keys[p])] = static_cast<int32_t>(p);

    // Combined contraction: A's tensors, then B's, block-diagonal matrix.
    const std::size_t n = na + nb;
    std::vector<int32_t> mu(n);
    std::vector<int32_t> mat(n * n, 0);
    for (std::size_t i = 0; i < na; ++i) {
        mu[i] = label.at(a.indices[i]);
        for (std::size_t j = 0; j < na; ++j) mat[i * n + j] = entry(a, i, j);
    }
    for (std::size_t i = 0; i < nb; ++i) {
        mu[na + i] = label.at(b.indices[i]);
        for (std::size_t j = 0; j < nb; ++j) mat[(na + i) * n + na + j] = entry(b, i, j);
    }

    // Stable order by (radial label, rank).
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        return std::pair(mu[p], mat[p * n + p]) < std::pair(mu[q], mat[q * n + q]);
    });
    std::vector<std::size_t> new_position(n);
    Mtp4BasisFunction w;
    w.rank = static_cast<int32_t>(n);
    w.indices.assign(n + n * n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        new_position[order[k]] = k;
        w.indices[k] = mu[order[k]];
        for (std::size_t c = 0; c < n; ++c) w.indices[n + k * n + c] = mat[order[k] * n + order[c]];
    }

    // Free slots add their digit's axis to their tensor's exponents.
    std::vector<Mtp4Triple> triples(n, Mtp4Triple{0, 0, 0});
    std::size_t d = 0;
    for (std::size_t i = 0; i < na; ++i) {
        for (int64_t e = 0; e < free_a[i]; ++e) ++triples[new_position[i]][static_cast<std::size_t>(a.digits[d++])];
    }
    d = 0;
    for (std::size_t i = 0; i < nb; ++i) {
        for (int64_t e = 0; e < free_b[i]; ++e) {
            ++triples[new_position[na + i]][static_cast<std::size_t>(b.digits[d++])];
        }
    }
    return integrate_contraction(std::move(w), std::move(triples));
}

}  // namespace zentravolix
