/*
 * Compiles a set of MTP-4 contractions into a flat evaluation graph of numbered nodes.
 * intern_basis_function canonicalises each contraction and recursively splits it into two smaller
 * blocks along the cheapest cut, recording the split in its node. compile_native_mtp4_model then
 * runs the size check and the phases in a fixed order over that shared model. Basic moment nodes
 * come first, so node i below the basic-moment count is basic moment i, and each composite
 * component appends one product node and one descriptor in step. For is_orth models a Gram
 * factorisation of the scalar contractions marks dependent ones dropped, and the outputs and a
 * pruned evaluation order are built last.
 */
#include "mtp/mtp4_compiler.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mtp/mtp4_inner.hpp"
#include "mtp/mtp4_quad.hpp"

namespace zentravolix {

namespace {

using mtp4_detail::matrix_entry;
using mtp4_detail::tensor_free_count;

// Total free slots of f, summed tensor by tensor with tensor_free_count; zero marks a scalar
// contraction, the only kind that can become an output.
int64_t free_count(const Mtp4BasisFunction& f) {
    int64_t total = 0;
    for (int32_t i = 0; i < f.rank; ++i) total += tensor_free_count(f, i);
    return total;
}

// Counts each contracted index pair once by summing the strict upper triangle of the matrix; it
// sets the 3^pairs factor in pair_work.
int64_t shared_pair_count(const Mtp4BasisFunction& f) {
    int64_t total = 0;
    for (int32_t i = 0; i < f.rank; ++i) {
        for (int32_t j = i + 1; j < f.rank; ++j) total += matrix_entry(f, i, j);
    }
    return total;
}

// 3^e by repeated multiplication, 1 for e <= 0: the number of components over e free slots, or of
// terms over e summed pairs.
int64_t power_of_three(int64_t e) {
    int64_t out = 1;
    for (int64_t k = 0; k < e; ++k) out *= 3;
    return out;
}

// The relabelling of f by p compared with that by q: radial indices first,
// then the matrix row-major.
bool relabelling_less(const Mtp4BasisFunction& f, const std::vector<int32_t>& p, const std::vector<int32_t>& q) {
    const int32_t n = f.rank;
    // p[k] names the original tensor placed at position k, so radial indices and matrix entries
    // are read through p.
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
    // Equal relabellings are not less, so canonical_basis_permutation keeps the first of tied
    // permutations.
    return false;
}


// Refuses a basis whose graph would be too large, before any of it is built:
// every composite contraction adds 3^F nodes with 3^k product terms each.
void check_graph_size(const NativeMtp4ModelData& model) {
    const std::string message =
        "MTP-4 compiled basis exceeds " + std::to_string(kMtp4MaxGraphTerms) + " graph terms";
    double total = 0.0;
    // Needs the left and right children already set, so intern_basis_function must have built
    // every node; the sum is kept in double so large exponents cannot overflow an integer.
    for (const auto& [key, node] : model.basis_function_nodes) {
        const double F = static_cast<double>(free_count(key));
        if (node.rank == 1) {
            total += std::pow(3.0, F);
            continue;
        }
        const int64_t FL = free_count(Mtp4BasisFunction{node.left->rank, node.left->indices});
        const int64_t FR = free_count(Mtp4BasisFunction{node.right->rank, node.right->indices});
        // k is the number of index pairs summed across the split: each cut pair uses one slot on
        // each side, so FL + FR - F = 2k. Example: F = 0, FL = FR = 1 gives k = 1 and adds 1 x (1
        // + 3) = 4.
        const double k = static_cast<double>((FL + FR - free_count(key)) / 2);
        total += std::pow(3.0, F) * (1.0 + std::pow(3.0, k));
        // Stops early once the running total passes the limit; rank-1 nodes skip this test, so the
        // check after the loop catches a basis that overflows on them alone.
        if (total > static_cast<double>(kMtp4MaxGraphTerms)) throw_invalid(message);
    }
    if (total > static_cast<double>(kMtp4MaxGraphTerms)) throw_invalid(message);
}

// Fills each rank-1 node, whose indices are {mu, nu}: component k of its 3^nu is the monomial x^a
// y^b z^c counted from the base-3 digits of k.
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
            // Digit order does not matter here, since only the counts a, b and c reach the moment.
            // Example: nu = 2, k = 5 gives digits 2 then 1, so m = {mu, 0, 1, 1}.
            for (int32_t s = 0; s < nu; ++s) {
                const int64_t digit = rest % 3;
                rest /= 3;
                (digit == 0 ? m.a : digit == 1 ? m.b : m.c) += 1;
            }
            // Equal monomials, within a node and across rank-1 nodes, share one basic moment;
            // indices follow first appearance.
            auto [it, inserted] = model.basic_moment_index.emplace(m, static_cast<int32_t>(model.basic_moments.size()));
            if (inserted) model.basic_moments.push_back(m);
            node.components.push_back(it->second);
        }
    }
}

// Adds one node per basic moment in index order, so node i is basic moment i and every later node
// index starts at basic_moments.size().
void phase_basic_nodes(NativeMtp4ModelData& model) {
    model.nodes.reserve(model.basic_moments.size());
    for (std::size_t i = 0; i < model.basic_moments.size(); ++i) {
        const Mtp4BasicMoment& m = model.basic_moments[i];
        Mtp4MomentNode node;
        // Moments with at most one z factor are evaluated directly; higher powers of z are
        // rewritten.
        if (m.c < 2) {
            node.node_kind = Mtp4MomentNode::kBasic;
            node.basic_index = static_cast<int32_t>(i);
        } else {
            // z^2 = 1 - x^2 - y^2 on unit vectors.
            node.node_kind = Mtp4MomentNode::kLinear;
            // x^a y^b z^c becomes x^a y^b z^(c-2) - x^(a+2) y^b z^(c-2) - x^a y^(b+2) z^(c-2); the
            // terms name basic moment indices, which equal node indices, and a term whose z power
            // is still 2 or more is itself a linear node.
            node.linear_terms = {
                {model.basic_moment_index.at({m.mu, m.a, m.b, m.c - 2}), 1.0},
                {model.basic_moment_index.at({m.mu, m.a + 2, m.b, m.c - 2}), -1.0},
                {model.basic_moment_index.at({m.mu, m.a, m.b + 2, m.c - 2}), -1.0},
            };
        }
        model.nodes.push_back(std::move(node));
    }
}

// Reads digits most significant first: {1, 2} gives 1 x 3 + 2 = 5, the layout
// phase_composite_nodes decodes.
int64_t component_index(const std::vector<int32_t>& digits) {
    int64_t index = 0;
    for (int32_t d : digits) index = index * 3 + d;
    return index;
}

// Builds 3^F product nodes for each node of rank 2 or more from its children's components, so each
// child must be filled before its parent is visited; children always have lower rank.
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
            // own starts at the tensor's rank and loses the pairs shared with tensors of its own
            // colour, leaving the slots that are free or cross the split.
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
        // position_map sends child position a to a tensor of the parent, left child first, then
        // right; every cross pair consumes one slot at each end and gets a cut number.
        for (int32_t a = 0; a < s_left; ++a) {
            const int32_t i = node.position_map[static_cast<std::size_t>(a)];
            for (int32_t b = 0; b < right.rank; ++b) {
                const int32_t j = node.position_map[static_cast<std::size_t>(s_left + b)];
                for (int32_t p = 0; p < matrix_entry(key, i, j); ++p) {
                    auto& si = slots[static_cast<std::size_t>(i)];
                    auto& sj = slots[static_cast<std::size_t>(j)];
                    // An empty list means the matrix claims more cross pairs than the tensor has
                    // slots left.
                    if (si.empty() || sj.empty()) throw std::logic_error("invalid MTP-4 contraction split");
                    si.pop_back();
                    sj.pop_back();
                    cuts[static_cast<std::size_t>(i)].push_back(next_cut);
                    cuts[static_cast<std::size_t>(j)].push_back(next_cut);
                    ++next_cut;
                }
            }
        }
        // The cut count must agree with k derived from the free counts, the same k used in
        // check_graph_size.
        if (next_cut != k) throw std::logic_error("invalid MTP-4 contraction split");
        // Child positions of the free slots (numbered in tensor order) and
        // of both ends of every cut pair.
        std::vector<std::pair<int, int32_t>> free_position;  // (side, position) per free slot
        std::vector<int32_t> free_of_slot(static_cast<std::size_t>(next_slot), -1);
        int32_t next_free = 0;
        // Slots left after the cuts are the parent's free slots, numbered in tensor order, which
        // is the digit order of the parent's components.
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
            // Child positions are assigned per tensor in the child's canonical order: the tensor's
            // free slots first, then its cut ends.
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
        // Cross-checks the layout against the free counts; a mismatch is raised as a logic error,
        // not as invalid input.
        if (next_free != F || side_size[0] != FL || side_size[1] != FR) {
            throw std::logic_error("invalid MTP-4 contraction split");
        }

        const int64_t n_components = power_of_three(F);
        const int64_t n_terms = power_of_three(k);
        std::vector<int32_t> digits(static_cast<std::size_t>(F));
        std::vector<int32_t> left_digits(static_cast<std::size_t>(FL));
        std::vector<int32_t> right_digits(static_cast<std::size_t>(FR));
        node.components.reserve(static_cast<std::size_t>(n_components));
        // Component comp is decoded most significant digit first, the inverse of component_index,
        // so node.components[comp] matches the digits a parent later encodes.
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
            // Each term gives every cut pair one shared axis at both ends, summing the contraction
            // over x, y and z. Example: F = 0, k = 1 yields three terms, left_x right_x + left_y
            // right_y + left_z right_z.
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
            // Product nodes and composite_descriptors grow together, so the node at
            // basic_moments.size() + d has descriptor d.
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

// Groups the tensors of d by radial index, ascending in mu; each tensor's parity is read from its
// diagonal entry, the rank, at indices[n + i*n + i].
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

// Treats the inner product as zero unless both sides use the same radial indices with equal tensor
// counts and, per index, the summed even counts and the summed odd counts are both even; both
// lists are sorted by mu, so entries compare position by position.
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
    // Example: nu = 2 sums 1 x 4 x 1 + 2 x 2 x 1 + 1 x 1 x 3 = 11, giving a mean of 11 / 9.
    for (int32_t c = 0; c <= nu; ++c) {
        // Updates C(nu, c) from C(nu, c-1); 2^(nu-c) counts the x or y choices of the remaining
        // axes.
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
    // Multiplies the figures of both sides, since their expansions are enumerated together.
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
    // dropped covers every descriptor and starts all false, so phase_outputs can index it even
    // when is_orth is off.
    model.dropped.assign(model.composite_descriptors.size(), false);
    if (!model.is_orth) return;
    std::vector<int64_t> candidates;
    // Candidates are the scalar basis functions, in basis order, whose single component is a
    // product node; a scalar rank-1 function is a basic node and is never tested.
    for (const Mtp4BasisFunction& f : model.basis_functions) {
        if (free_count(f) != 0) continue;
        const int32_t v = model.basis_function_nodes.at(f).components[0];
        if (v >= n_basic) candidates.push_back(v - n_basic);
    }
    const int64_t N = static_cast<int64_t>(candidates.size());
    // Both limits are checked before any inner product is computed, so an oversized basis fails
    // before the costly work.
    if (N > kMtp4MaxOrthFunctions) {
        throw_invalid("MTP-4 is_orth basis has more than " + std::to_string(kMtp4MaxOrthFunctions) +
               " scalar contractions");
    }
    std::vector<std::vector<RadialContent>> content;
    content.reserve(static_cast<std::size_t>(N));
    for (int64_t c : candidates) content.push_back(radial_content(model.composite_descriptors[static_cast<std::size_t>(c)]));
    double work = 0.0;
    // Sums the estimated cost of every Gram entry on or below the diagonal that survives the zero
    // test.
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j <= i; ++j) {
            if (!may_be_nonzero(content[static_cast<std::size_t>(i)], content[static_cast<std::size_t>(j)])) continue;
            work += pair_work(model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])],
                              model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(j)])]);
            if (work > kMtp4MaxOrthWork) throw_invalid("MTP-4 is_orth dependency test exceeds its work limit");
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
    // Rows are finished one at a time, so D[j] and row j of L are final when row i reads them.
    for (int64_t i = 0; i < N; ++i) {
        const Mtp4CompositeDescriptor& di = model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])];
        const std::vector<int64_t>& row = nonzero[static_cast<std::size_t>(i)];
        for (int64_t j = 0; j <= i; ++j) {
            Mtp4Quad g;
            // Entries failing the zero test keep a default Mtp4Quad, the same value stored for
            // zero entries of L.
            if (may_be_nonzero(content[static_cast<std::size_t>(i)], content[static_cast<std::size_t>(j)])) {
                g = integrate_node_pair(
                    di, model.composite_descriptors[static_cast<std::size_t>(candidates[static_cast<std::size_t>(j)])]);
            }
            Mtp4Quad sum;
            // row lists the non-zero columns found so far in row i, all left of j; new columns are
            // pushed only after this sum, so the range loop stays valid.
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
        // D[i] is what remains of function i after removing its part along the earlier ones.
        // Example: if candidate 1 is twice candidate 0, L10 = 2 and D1 = 4g - 4g = 0, so candidate
        // 1 is dropped and candidate 0 kept.
        if (D[static_cast<std::size_t>(i)].magnitude_below(1e-20)) {
            model.dropped[static_cast<std::size_t>(candidates[static_cast<std::size_t>(i)])] = true;
        }
    }
}

// Emits the node indices of kept scalar basis functions in basis_functions order; scalars on basic
// nodes are always kept.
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
    // One backward pass suffices because every operand must have a lower index than its user,
    // checked here for every node, so a node's needed flag is final before it is reached.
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
        // Ascending order evaluates every operand before the nodes that read it.
        if (needed[k]) model.evaluation_order.push_back(static_cast<int32_t>(k));
    }
}

}  // namespace

// Tries all n! orderings of the tensors and keeps the one whose relabelling compares least,
// rewriting function in place so the same contraction written in different tensor orders becomes
// one key; best[k] is the original tensor now at position k.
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
    // Colour 0 goes to the left block and any other colour to the right, each keeping ascending
    // tensor order before canonicalisation.
    for (int32_t i = 0; i < function.rank; ++i) positions[colour[static_cast<std::size_t>(i)] != 0].push_back(i);
    Mtp4BasisFunction blocks[2];
    std::vector<int32_t> perms[2];
    for (int side = 0; side < 2; ++side) {
        const std::vector<int32_t>& pos = positions[side];
        const std::size_t s = pos.size();
        Mtp4BasisFunction& block = blocks[side];
        block.rank = static_cast<int32_t>(s);
        // Each block holds its s radial indices followed by the s x s sub-matrix of its tensors,
        // in the layout of Mtp4BasisFunction.
        block.indices.resize(s + s * s);
        for (std::size_t a = 0; a < s; ++a) {
            block.indices[a] = function.indices[static_cast<std::size_t>(pos[a])];
            for (std::size_t b = 0; b < s; ++b) block.indices[s + a * s + b] = matrix_entry(function, pos[a], pos[b]);
        }
        perms[side] = canonical_basis_permutation(block);
    }
    Mtp4Split out;
    for (int side = 0; side < 2; ++side) {
        // Maps each block position, left block then right, through that block's permutation back
        // to a tensor of function.
        for (int32_t k : perms[side]) out.position_map.push_back(positions[side][static_cast<std::size_t>(k)]);
    }
    out.left = std::move(blocks[0]);
    out.right = std::move(blocks[1]);
    return out;
}

// Returns the node for function, creating it and, for rank 2 or more, its split and children
// recursively; an existing node is returned unchanged.
const Mtp4ContractionNode& intern_basis_function(NativeMtp4ModelData& model, const Mtp4BasisFunction& function) {
    auto found = model.basis_function_nodes.find(function);
    if (found != model.basis_function_nodes.end()) return found->second;
    Mtp4ContractionNode fresh;
    fresh.rank = function.rank;
    fresh.indices = function.indices;
    Mtp4ContractionNode& node = model.basis_function_nodes.emplace(function, std::move(fresh)).first->second;
    const int32_t n = function.rank;
    for (int32_t i = 0; i < n; ++i) {
        // radial_funcs_count becomes one more than the largest radial index seen.
        model.radial_funcs_count = std::max(model.radial_funcs_count, function.indices[static_cast<std::size_t>(i)] + 1);
    }
    // A single tensor is a leaf; its components come later from phase_basic_moments.
    if (n == 1) return node;

    std::vector<int32_t> best_colour;
    Mtp4Split best_split;
    int64_t best_cut = 0;
    int best_present = 0;
    // Bits below 2^(n-1) keep colour[0] at 0 and bits >= 1 put some tensor on side 1, so each
    // split into two non-empty blocks is tried once. Example: n = 3 tries 001, 010 and 011.
    const uint32_t n_vectors = uint32_t{1} << (n - 1);
    for (uint32_t bits = 1; bits < n_vectors; ++bits) {
        // colour[0] is the most significant of n base-2 digits and is 0.
        std::vector<int32_t> colour(static_cast<std::size_t>(n));
        for (int32_t i = 0; i < n; ++i) colour[static_cast<std::size_t>(i)] = static_cast<int32_t>((bits >> (n - 1 - i)) & 1u);
        // cut counts the index pairs across the split; it becomes k in phase_composite_nodes,
        // fixing 3^k terms per component.
        int64_t cut = 0;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                if (colour[static_cast<std::size_t>(i)] != colour[static_cast<std::size_t>(j)]) cut += matrix_entry(function, i, j);
            }
        }
        Mtp4Split split = split_basis_function(function, colour);
        const int present = static_cast<int>(model.basis_function_nodes.count(split.left)) +
                            static_cast<int>(model.basis_function_nodes.count(split.right));
        // Prefers the smallest cut, then the split with more blocks already interned, then the
        // first colouring found.
        if (best_colour.empty() || cut < best_cut || (cut == best_cut && present > best_present)) {
            best_colour = std::move(colour);
            best_split = std::move(split);
            best_cut = cut;
            best_present = present;
        }
    }
    node.colour = std::move(best_colour);
    node.position_map = best_split.position_map;
    // Children are interned only after the choice, so blocks of rejected splits never enter the
    // model.
    node.left = &intern_basis_function(model, best_split.left);
    node.right = &intern_basis_function(model, best_split.right);
    return node;
}

// Refuses oversized graphs before building anything; each later phase reads what earlier ones
// wrote: basic nodes need the basic moments, composite nodes need basic nodes to hold the first
// indices, outputs read dropped, and the evaluation order starts from outputs.
void compile_native_mtp4_model(NativeMtp4ModelData& model) {
    check_graph_size(model);
    phase_basic_moments(model);
    phase_basic_nodes(model);
    phase_composite_nodes(model);
    phase_dependency_test(model);
    phase_outputs(model);
    build_evaluation_order(model);
}

}  // namespace zentravolix
