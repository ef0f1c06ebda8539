/*
 * Tests the compiler that turns a list of basis functions into moment nodes, the loader of JSON
 * potentials, and two kernel routines. Helpers wrap a basis_functions array in a small potential
 * and load it through read_native_mtp4_model. The tests then inspect the model data it fills:
 * canonical relabelling and splitting of basis functions, registered basic moments, linear and
 * product nodes, outputs, dropped flags and derived radial-basis constants. Other tests check that
 * paths which are not regular files are refused without blocking, and compare values from
 * mtp4_radial_basis_values and evaluate_moment_node against hand-worked numbers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mtp/mtp4_inner.hpp"
#include "mtp/mtp4_kernel.hpp"
#include "mtp/mtp4_compiler.hpp"
#include "mtp/mtp4_model.hpp"

namespace zv = zentravolix;
using zv::Mtp4BasisFunction;
using zv::Mtp4MomentNode;
using zv::Mtp4Quad;
using zv::NativeMtp4Model;
using zv::NativeMtp4ModelData;

namespace {

// This builds a potential with species_order [0] and hypers [1.5]; the 1.5 later appears as
// d.scaling. The n_params params are 0.01, 0.02 and so on. The default radial basis is Chebyshev
// on [0.5, 3.5] with two functions.
std::string basis_json(const std::string& functions, bool is_orth = false, int n_params = 200,
                       const std::string& radial = R"(["RadialBasisChebyshev", {"mindist": 0.5, "maxdist": 3.5, "basis_size": 2}])") {
    std::string params = "[";
    for (int k = 0; k < n_params; ++k) params += (k ? ", " : "") + std::to_string(0.01 * (k + 1));
    params += "]";
    return R"({"PairDescriptorPot": {"species_order": [0], "params": )" + params + R"(, "hypers": [1.5], "radial_basis": )" +
           radial + R"(}, "mtp_basis": {"is_orth": )" + (is_orth ? "true" : "false") + R"(, "basis_functions": )" +
           functions + "}}";
}

// The returned reference points into model.data and is valid only while model lives.
const NativeMtp4ModelData& load(NativeMtp4Model& model, const std::string& functions, bool is_orth = false) {
    zv::read_native_mtp4_model(model, basis_json(functions, is_orth));
    return model.data;
}

zv::Mtp4BasicMoment moment(int mu, int a, int b, int c) { return {mu, a, b, c}; }

}  // namespace

TEST(Mtp4Canonical, SmallestRelabellingWithEarliestPermutationOnTies) {
    struct Case {
        int32_t rank;
        std::vector<int32_t> in;
        std::vector<int32_t> perm;
        std::vector<int32_t> canonical;
    };
    const std::vector<Case> cases = {
        {2, {1, 0, 1, 0, 0, 2}, {1, 0}, {0, 1, 2, 0, 0, 1}},
        {2, {0, 0, 1, 1, 1, 1}, {0, 1}, {0, 0, 1, 1, 1, 1}},
        {2, {0, 0, 2, 1, 1, 1}, {1, 0}, {0, 0, 1, 1, 1, 2}},
        // A . v . v: a rank-1 tensor first, then the other rank-1 tensor,
        // then A; [1, 2, 0] and [2, 1, 0] tie and the earlier one is kept.
        {3, {0, 0, 0, 2, 1, 1, 1, 1, 0, 1, 0, 1}, {1, 2, 0}, {0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 2}},
        {3, {2, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 0}, {0, 1, 2, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    // Each case checks three things: the returned permutation, the indices rewritten in place to
    // their canonical form, and the rank left unchanged.
    for (const Case& c : cases) {
        Mtp4BasisFunction f;
        f.rank = c.rank;
        f.indices = c.in;
        EXPECT_EQ(zv::canonical_basis_permutation(f), c.perm);
        EXPECT_EQ(f.indices, c.canonical);
        EXPECT_EQ(f.rank, c.rank);
    }
}

TEST(Mtp4Split, BlocksAreCanonicalAndPositionsMapBack) {
    // Tensors: 0 = (mu 1, rank 1), 1 = (mu 0, rank 2), 2 = (mu 0, rank 1);
    // colour 0 1 0 puts tensors 0 and 2 left: canonical order (2, 0).
    const Mtp4BasisFunction f{3, {1, 0, 0, 1, 0, 0, 0, 2, 1, 0, 1, 1}};
    // colour gives each tensor its side, with 0 for left and 1 for right.
    const zv::Mtp4Split split = zv::split_basis_function(f, {0, 1, 0});
    EXPECT_EQ(split.left, (Mtp4BasisFunction{2, {0, 1, 1, 0, 0, 1}}));
    EXPECT_EQ(split.right, (Mtp4BasisFunction{1, {0, 2}}));
    // Slots 0 and 1 hold the left block's tensors in canonical order (2, 0), and slot 2 holds the
    // right block's tensor 1, which gives the map {2, 0, 1}.
    EXPECT_EQ(split.position_map, (std::vector<int32_t>{2, 0, 1}));
}

TEST(Mtp4Compile, RankTwoTensorRegistersComponentsInBaseThreeOrder) {
    NativeMtp4Model model;
    const NativeMtp4ModelData& d = load(model, "[[0, 2], [0, 0]]");
    // The seven basic moments are the scalar moment followed by the six components with exponents
    // summing to 2.
    const std::vector<zv::Mtp4BasicMoment> expected = {moment(0, 0, 0, 0), moment(0, 2, 0, 0), moment(0, 1, 1, 0),
                                                       moment(0, 1, 0, 1), moment(0, 0, 2, 0), moment(0, 0, 1, 1),
                                                       moment(0, 0, 0, 2)};
    EXPECT_EQ(d.basic_moments, expected);
    // The nine components in base-three order map to nodes symmetrically: xy and yx both use node
    // 2. The diagonal uses nodes 1, 4 and 6.
    EXPECT_EQ(d.basis_function_nodes.at({1, {0, 2}}).components, (std::vector<int32_t>{1, 2, 3, 2, 4, 5, 3, 5, 6}));
    ASSERT_EQ(d.nodes.size(), 7u);
    const Mtp4MomentNode& zz = d.nodes[6];
    EXPECT_EQ(zz.node_kind, Mtp4MomentNode::kLinear);
    ASSERT_EQ(zz.linear_terms.size(), 3u);
    // The zz component is not read from its own basic moment. It is computed as node 0 minus node
    // 1 minus node 4, that is, the scalar moment minus xx minus yy.
    EXPECT_EQ(zz.linear_terms[0].node, 0);
    EXPECT_EQ(zz.linear_terms[0].coefficient, 1.0);
    EXPECT_EQ(zz.linear_terms[1].node, 1);
    EXPECT_EQ(zz.linear_terms[1].coefficient, -1.0);
    EXPECT_EQ(zz.linear_terms[2].node, 4);
    EXPECT_EQ(zz.linear_terms[2].coefficient, -1.0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(d.nodes[k].node_kind, Mtp4MomentNode::kBasic) << k;
    EXPECT_EQ(d.outputs, (std::vector<int32_t>{0}));  // the rank-2 tensor alone is not scalar
    EXPECT_EQ(d.radial_funcs_count, 1);
    // scaling is the hypers entry 1.5 that basis_json writes.
    EXPECT_EQ(d.scaling, 1.5);
}

TEST(Mtp4Compile, MissingRankTwoLowerPartnerIsOutOfRange) {
    NativeMtp4Model model;
    try {
        // Without [0, 0], the linear zz node has no scalar moment to refer to. The lookup fails
        // through std::map::at, whose standard message the test pins.
        load(model, "[[0, 2]]");
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

TEST(Mtp4Compile, DotProductSharesOneBlock) {
    NativeMtp4Model model;
    const NativeMtp4ModelData& d = load(model, "[[0, 0, 1, 1, 1, 1]]");
    ASSERT_EQ(d.basis_function_nodes.size(), 2u);
    const zv::Mtp4ContractionNode& top = d.basis_function_nodes.at({2, {0, 0, 1, 1, 1, 1}});
    EXPECT_EQ(top.colour, (std::vector<int32_t>{0, 1}));
    // This compares pointers: the two identical blocks of v . v share one contraction node.
    EXPECT_EQ(top.left, top.right);
    EXPECT_EQ(top.left->components, (std::vector<int32_t>{0, 1, 2}));
    ASSERT_EQ(d.nodes.size(), 4u);
    EXPECT_EQ(d.outputs, (std::vector<int32_t>{3}));
    const Mtp4MomentNode& out = d.nodes[3];
    EXPECT_EQ(out.node_kind, Mtp4MomentNode::kProduct);
    ASSERT_EQ(out.product_terms.size(), 3u);
    // Node 3 sums the products x*x, y*y and z*z of basic nodes 0, 1 and 2, each counted once.
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(out.product_terms[t].a, t);
        EXPECT_EQ(out.product_terms[t].b, t);
        EXPECT_EQ(out.product_terms[t].multiplicity, 1);
    }
    ASSERT_EQ(d.composite_descriptors.size(), 1u);
    EXPECT_TRUE(d.composite_descriptors[0].digits.empty());
}

TEST(Mtp4Compile, OuterProductHasNineComponentsOfOneTerm) {
    NativeMtp4Model model;
    const NativeMtp4ModelData& d = load(model, "[[0, 0, 1, 0, 0, 1]]");
    ASSERT_EQ(d.nodes.size(), 3u + 9u);
    // The outer product is not scalar, so nothing is an output, and no node is scheduled for
    // evaluation.
    EXPECT_TRUE(d.outputs.empty());
    EXPECT_TRUE(d.evaluation_order.empty());
    for (int comp = 0; comp < 9; ++comp) {
        const Mtp4MomentNode& node = d.nodes[3 + comp];
        ASSERT_EQ(node.product_terms.size(), 1u);
        // Component comp multiplies basic node comp / 3 by comp % 3; for example, component 5 is
        // node 1 times node 2.
        EXPECT_EQ(node.product_terms[0].a, comp / 3);
        EXPECT_EQ(node.product_terms[0].b, comp % 3);
        EXPECT_EQ(d.composite_descriptors[comp].digits, (std::vector<int32_t>{comp / 3, comp % 3}));
    }
}

TEST(Mtp4Compile, VectorMatrixVectorCountsByHand) {
    // v . A . v: the cheapest split cuts one pair; 001 and 011 tie on cut
    // and presence, so 001 is taken: blocks (v . A) with one free index and v.
    NativeMtp4Model model;
    const NativeMtp4ModelData& d = load(model, "[[0, 0], [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1]]");
    const zv::Mtp4ContractionNode& top = d.basis_function_nodes.at({3, {0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1}});
    EXPECT_EQ(top.colour, (std::vector<int32_t>{0, 0, 1}));
    EXPECT_EQ(top.left->indices, (std::vector<int32_t>{0, 0, 1, 1, 1, 2}));
    EXPECT_EQ(top.right->indices, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(d.basis_function_nodes.size(), 5u);  // [0,0], [0,1], [0,2], v . A, v . A . v
    EXPECT_EQ(d.basic_moments.size(), 10u);
    EXPECT_EQ(d.composite_descriptors.size(), 4u);
    ASSERT_EQ(d.nodes.size(), 14u);
    // Nodes 10 to 12 are the three components of v . A, each a sum of three products. Node 13
    // contracts them with v.
    for (int k = 10; k < 13; ++k) EXPECT_EQ(d.nodes[k].product_terms.size(), 3u);
    EXPECT_EQ(d.nodes[13].product_terms.size(), 3u);
    // The outputs are node 0, from the scalar function, and node 13, from v . A . v.
    EXPECT_EQ(d.outputs, (std::vector<int32_t>{0, 13}));
    // Every node feeds an output here (z^2 of A through 1 - x^2 - y^2).
    EXPECT_EQ(d.evaluation_order.size(), 14u);
}

TEST(Mtp4Compile, TensorOrderGivesSeparateNodesAndIsOrthDropsTheLater) {
    const std::string functions = "[[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]]";
    NativeMtp4Model plain;
    const NativeMtp4ModelData& p = load(plain, functions);
    ASSERT_EQ(p.outputs.size(), 4u);
    EXPECT_NE(p.outputs[2], p.outputs[3]);
    NativeMtp4Model orth;
    const NativeMtp4ModelData& o = load(orth, functions, true);
    ASSERT_EQ(o.outputs.size(), 3u);
    // dropped is indexed per composite node, which is the node index minus the number of basic
    // moments.
    const int32_t n_basic = static_cast<int32_t>(o.basic_moments.size());
    EXPECT_FALSE(o.dropped[p.outputs[2] - n_basic]);
    EXPECT_TRUE(o.dropped[p.outputs[3] - n_basic]);
}

TEST(Mtp4Compile, ScalarContractionIsNotDroppedForEqualingOuterProductComponents) {
    // v . v is the sum of the diagonal components of v (x) v. Those
    // components are not outputs, so the scalar output must stay.
    NativeMtp4Model model;
    const NativeMtp4ModelData& d = load(model, "[[0, 0], [0, 0, 1, 0, 0, 1], [0, 0, 1, 1, 1, 1]]", true);
    ASSERT_EQ(d.composite_descriptors.size(), 10u);
    // Four basic moments and the nine outer-product nodes come before v . v, which puts it at node
    // 13, composite index 9.
    EXPECT_EQ(d.outputs, (std::vector<int32_t>{0, 4 + 9}));
    for (bool bit : d.dropped) EXPECT_FALSE(bit);

    // Over all composite nodes, v . v - (xx + yy + zz) has zero norm: a test
    // over every composite node would call it dependent.
    const std::vector<std::pair<int, double>> combination = {{9, 1.0}, {0, -1.0}, {4, -1.0}, {8, -1.0}};
    Mtp4Quad norm;
    for (const auto& [a, ca] : combination) {
        for (const auto& [b, cb] : combination) {
            const Mtp4Quad g = zv::integrate_node_pair(d.composite_descriptors[a], d.composite_descriptors[b]);
            // This sums ca * cb * g over all pairs, which is the squared norm of the combination;
            // its c[0] is checked below.
            norm = Mtp4Quad::add(norm, Mtp4Quad::scale(g, ca * cb));
        }
    }
    EXPECT_EQ(norm.c[0], 0.0);
    // v . v alone has a positive norm, so the zero above comes from the combination, not from a
    // zero node.
    EXPECT_GT(zv::integrate_node_pair(d.composite_descriptors[9], d.composite_descriptors[9]).c[0], 0.0);
}

TEST(Mtp4Compile, TermsReferToLowerNodes) {
    NativeMtp4Model model;
    const NativeMtp4ModelData& d =
        load(model, "[[0, 0], [0, 2], [0, 4], [0, 0, 2, 2, 2, 2], [0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2], "
                    "[0, 0, 4, 2, 2, 4], [0, 0, 0, 4, 2, 2, 2, 2, 0, 2, 0, 2]]");
    // Every linear or product term refers only to nodes of lower index, so evaluating nodes in
    // index order always finds their inputs ready.
    for (std::size_t k = 0; k < d.nodes.size(); ++k) {
        for (const auto& t : d.nodes[k].linear_terms) EXPECT_LT(static_cast<std::size_t>(t.node), k);
        for (const auto& t : d.nodes[k].product_terms) {
            EXPECT_LT(static_cast<std::size_t>(t.a), k);
            EXPECT_LT(static_cast<std::size_t>(t.b), k);
        }
    }
    // There is one composite descriptor for each node that is not a basic moment.
    EXPECT_EQ(d.composite_descriptors.size(), d.nodes.size() - d.basic_moments.size());
}

TEST(Mtp4Loader, RadialBasisConstants) {
    NativeMtp4Model model;
    zv::read_native_mtp4_model(
        model, basis_json("[[0, 0]]", false, 20, R"(["RadialBasisVdw", {"mindist": 1.5, "maxdist": 4.0, "basis_size": 3}])"));
    const zv::Mtp4RadialBasis& rb = model.data.radial_basis;
    EXPECT_EQ(rb.class_name, "RadialBasisVdw");
    // maxdist 4.0 squared is 16.
    EXPECT_EQ(rb.max_dist_sq, 16.0);
    // cutoff_sq is mindist squared times 1.02, here 2.25 * 1.02.
    EXPECT_EQ(rb.cutoff_sq, (1.5 * 1.5) * 1.02);
    ASSERT_EQ(rb.recurrence.size(), 3u);
    EXPECT_EQ(rb.recurrence[0], (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(rb.recurrence[2], (std::array<double, 3>{6.792512682983876, -0.5091137723402054, -0.11270796776868278}));

    NativeMtp4Model damped;
    zv::read_native_mtp4_model(damped, basis_json("[[0, 0]]", false, 20,
                                                  R"(["RadialBasisVdwDamped", {"cutoff": 4.0, "basis_size": 2}])"));
    // The JSON gives only cutoff and basis_size, so these damping values come from the loader
    // itself.
    EXPECT_EQ(damped.data.radial_basis.damping_params, (std::vector<double>{-0.33528, 2.86229, 1.001, 1.452}));
    EXPECT_EQ(damped.data.radial_basis.min_dist, 0.0);
    EXPECT_EQ(damped.data.radial_basis.max_dist, 4.0);
    // The cutoff sets max_dist to 4 and min_dist to 0, and this class gets no recurrence rows.
    EXPECT_TRUE(damped.data.radial_basis.recurrence.empty());
}

TEST(Mtp4Loader, CinfConstantsOfAnOrthonormalBasis) {
    // At a = 0: norm = 1 / sqrt(integral over [0, 1] of exp(-4 / (1 - x^2)) dx)
    // and the first recurrence rows of the orthonormal polynomials in x^2.
    NativeMtp4Model zero;
    zv::read_native_mtp4_model(zero, basis_json("[[0, 0]]", false, 40,
                                                R"(["RadialBasisCinf", {"mindist": 0.0, "maxdist": 4.0, "basis_size": 21}])"));
    const zv::Mtp4RadialBasis& rb = zero.data.radial_basis;
    EXPECT_NEAR(rb.norm, 11.926876195261519, 1e-12);
    EXPECT_EQ(rb.exponent_scale, -2.0);
    // cutoff_sq is 49/50 of maxdist squared: 0.98 * 16 = 15.68.
    EXPECT_EQ(rb.cutoff_sq, (49.0 * 16.0) / 50.0);
    EXPECT_NEAR(rb.recurrence[0][0], 10.950336319863286, 1e-12);
    EXPECT_NEAR(rb.recurrence[0][1], -0.07649692005549186, 1e-14);
    EXPECT_EQ(rb.recurrence[0][2], 0.0);
    EXPECT_NEAR(rb.recurrence[1][0], 7.373965178323955, 1e-12);
    EXPECT_NEAR(rb.recurrence[1][1], -0.23792104503861297, 1e-13);
    for (double mindist : {0.0, 1.3, 3.2}) {
        NativeMtp4Model model;
        // std::to_string prints six decimals, for example 1.300000, which is still a valid JSON
        // number.
        zv::read_native_mtp4_model(
            model, basis_json("[[0, 0]]", false, 40,
                              R"(["RadialBasisCinf", {"mindist": )" + std::to_string(mindist) +
                                  R"(, "maxdist": 4.0, "basis_size": 21}])"));
        const auto& rec = model.data.radial_basis.recurrence;
        // An orthonormal recurrence is symmetric: the weight of value j is
        // minus the inverse scale of value j - 1.
        for (std::size_t j = 1; j < rec.size(); ++j) EXPECT_NEAR(rec[j][2] * rec[j - 1][0], -1.0, 1e-12) << j;
    }
}

TEST(Mtp4Loader, UnopenablePath) {
    NativeMtp4Model model;
    try {
        zv::load_native_mtp4_model(model, "/nonexistent/dir/pot.json");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot open MTP-4 JSON potential '/nonexistent/dir/pot.json'");
    }
}

namespace {

// Returns the std::invalid_argument message, or "no error" if loading succeeds. Exceptions of
// other types propagate.
std::string load_error(const std::string& path) {
    NativeMtp4Model model;
    try {
        zv::load_native_mtp4_model(model, path);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(Mtp4Loader, PathBytesThatAreNotUtf8AreEscaped) {
    // The \xff byte, and the \xc3 that has no continuation byte after it, are escaped. The valid
    // two-byte pair in the second path passes through unchanged.
    EXPECT_EQ(load_error("/nonexistent/dir/p\xff\xc3.json"),
              "cannot open MTP-4 JSON potential '/nonexistent/dir/p\\xff\\xc3.json'");
    EXPECT_EQ(load_error("/nonexistent/dir/p\xc3\xa9.json"), "cannot open MTP-4 JSON potential '/nonexistent/dir/p\xc3\xa9.json'");
}

// A FIFO, a device and a folder are refused as they are opened. The FIFO has
// no writer: a loader that waited for one would hang, so the load runs on a
// thread of its own, and a writer that opens and closes the pipe ends such a
// wait before the test fails.
TEST(Mtp4Loader, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char dir_template[] = "/tmp/zv_mtp4_fifo_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string fifo = std::string(dir) + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // std::async with launch::async runs the load on its own thread, so wait_for can time out
    // instead of hanging the test. fifo is captured by reference, which holds because get() is
    // called before it leaves scope.
    auto pending = std::async(std::launch::async, [&] { return load_error(fifo); });
    const bool ended = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // When a reader is blocked waiting, this non-blocking write open succeeds, and closing it
        // gives the reader end of file. With no reader, the open fails, hence the fd check.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    // get() waits for the load thread to finish even after a timeout, so the message is always
    // read from a finished call.
    const std::string message = pending.get();
    EXPECT_TRUE(ended) << "the loader waited for a writer";
    EXPECT_EQ(message, "cannot open MTP-4 JSON potential '" + fifo + "'");
    EXPECT_EQ(load_error(dir), "cannot open MTP-4 JSON potential '" + std::string(dir) + "'");
    // /dev/null is checked only where it exists.
    if (access("/dev/null", F_OK) == 0) {
        EXPECT_EQ(load_error("/dev/null"), "cannot open MTP-4 JSON potential '/dev/null'");
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(Mtp4Kernel, ChebyshevBasisValues) {
    zv::Mtp4RadialBasis rb;
    rb.class_name = "RadialBasisChebyshev";
    rb.basis_size = 5;
    rb.min_dist = 0.5;
    rb.max_dist = 3.5;
    rb.max_dist_sq = 12.25;
    double v[5];
    for (double r : {0.5, 1.0, 2.2, 3.4}) {
        // The squared distance is passed, and the expected value is (r - maxdist)^2 times T_k(xi),
        // with xi mapping [0.5, 3.5] onto [-1, 1]. For r = 2.2, xi = (4.4 - 4) / 3 ≈ 0.133.
        zv::mtp4_radial_basis_values(rb, 0, 0, v, r * r);
        const double xi = (2.0 * r - 4.0) / 3.0;
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(v[k], (r - 3.5) * (r - 3.5) * std::cos(k * std::acos(xi)), 1e-13) << r << " " << k;
        }
    }
    // At max_dist the (r - 3.5)^2 factor makes every value exactly zero.
    zv::mtp4_radial_basis_values(rb, 0, 0, v, 12.25);
    for (double x : v) EXPECT_EQ(x, 0.0);
}

TEST(Mtp4Kernel, VdwCoreAndDampedSpeciesCover) {
    zv::Mtp4RadialBasis rb;
    rb.class_name = "RadialBasisVdw";
    rb.basis_size = 4;
    rb.min_dist = 1.0;
    rb.max_dist = 3.0;
    rb.max_dist_sq = 9.0;
    rb.cutoff_sq = 1.02;
    rb.recurrence.assign(4, {1.0, 1.0, 1.0});
    // The slots are pre-filled with 7, so the check proves every slot is overwritten, including
    // the three zeros.
    double v[4] = {7, 7, 7, 7};
    zv::mtp4_radial_basis_values(rb, 0, 0, v, 1.02);
    EXPECT_EQ(std::vector<double>(v, v + 4), (std::vector<double>{2.5, 0.0, 0.0, 0.0}));

    zv::Mtp4RadialBasis damped;
    damped.class_name = "RadialBasisVdwDamped";
    damped.basis_size = 2;
    damped.damping_params = {0.5, 1.0, 2.0, 3.0};
    zv::mtp4_radial_basis_values(damped, 0, 1, v, 4.0);
    // R0 = (2 + 3) * 0.5 + 1 = 3.5, and r^2 = 4 gives r^6 = 64 and r^8 = 256 in the expected
    // values.
    const double R0 = (2.0 + 3.0) * 0.5 + 1.0;
    EXPECT_DOUBLE_EQ(v[0], 100.0 / (64.0 + std::pow(R0, 6)));
    EXPECT_DOUBLE_EQ(v[1], 100.0 / (256.0 + std::pow(R0, 8)));
    try {
        // First index 2 lies beyond what the four damping values cover, so the call throws.
        zv::mtp4_radial_basis_values(damped, 2, 0, v, 4.0);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RadialBasisVdwDamped params do not cover MTP-4 species");
    }
}

TEST(Mtp4Kernel, NodeValuesByKind) {
    NativeMtp4ModelData d;
    d.nodes.resize(4);
    d.nodes[0].basic_index = 1;
    d.nodes[1].basic_index = 0;
    d.nodes[2].node_kind = Mtp4MomentNode::kLinear;
    d.nodes[2].linear_terms = {{0, 2.0}, {1, -1.0}};
    d.nodes[3].node_kind = Mtp4MomentNode::kProduct;
    d.nodes[3].product_terms = {{0, 1, 3}, {2, 2, 1}};
    const double basic[2] = {5.0, 7.0};
    double values[4] = {};
    // Nodes are evaluated in index order, so each node reads earlier results from values. Nodes 0
    // and 1 keep their default kind and act as basic nodes.
    for (int k = 0; k < 4; ++k) values[k] = zv::evaluate_moment_node(d, k, basic, values);
    EXPECT_EQ(values[0], 7.0);
    EXPECT_EQ(values[1], 5.0);
    EXPECT_EQ(values[2], 9.0);
    // Node 2 is 2 * 7 - 5 = 9. Node 3 is 3 * 7 * 5 plus 9 * 9, which is 105 + 81.
    EXPECT_EQ(values[3], 7.0 * 3.0 * 5.0 + 81.0);
}
