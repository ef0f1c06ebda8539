// Moment-tensor reader and kernels below the Python surface.
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/neighbors.hpp"
#include "mtp/mtp.hpp"
#include "mtp/mtp2_kernel.hpp"
#include "mtp/mtp2_reader.hpp"
#include "owned_batch.hpp"

using namespace zentravolix;

namespace {

// A smallest potential text: one species, radial basis size 2, one radial function and two basic
// moments. COEFF becomes the text under test, so radial_coeffs[0] holds it and -0.25 follows as
// the second coefficient.
const char* kMinimal =
    "MTP\nversion = 1.1.0\nspecies_count = 1\nradial_basis_type = RBChebyshev\nmin_dist = 2.0\n"
    "max_dist = 5.0\nradial_basis_size = 2\nradial_funcs_count = 1\nradial_coeffs\n0-0\n{COEFF, -0.25}\n"
    "alpha_moments_count = 2\nalpha_index_basic_count = 2\nalpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}\n"
    "alpha_index_times_count = 0\nalpha_index_times = {}\nalpha_scalar_moments = 1\nalpha_moment_mapping = {0}\n";

OfficialMtpModel read_with_first_coefficient(const std::string& coeff) {
    std::string text = kMinimal;
    // Replaces the 5 characters of the first "COEFF". The name "p" appears in every error message.
    text.replace(text.find("COEFF"), 5, coeff);
    std::istringstream in(text);
    OfficialMtpModel model;
    read_mtp2_potential(in, "p", model);
    return model;
}

// Returns "" when parsing succeeds. Exceptions other than invalid_argument propagate to the test.
std::string reader_error(const std::string& coeff) {
    try {
        read_with_first_coefficient(coeff);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Decimal comma in every C++ stream of the process.
struct CommaPoint : std::numpunct<char> {
    // Makes ',' the decimal point. NumbersIgnoreTheLocale installs this globally.
    char do_decimal_point() const override { return ','; }
};

}  // namespace

TEST(Mtp2Reader, NumbersFollowOneFixedGrammar) {
    EXPECT_EQ(read_with_first_coefficient("0.5").radial_coeffs[0], 0.5);
    EXPECT_EQ(read_with_first_coefficient("+.5e+0").radial_coeffs[0], 0.5);
    EXPECT_EQ(read_with_first_coefficient("5.").radial_coeffs[0], 5.0);
    // Values below the subnormal range read as 0, while 1e-310 is kept exactly as a subnormal.
    EXPECT_EQ(read_with_first_coefficient("1e-400").radial_coeffs[0], 0.0);
    EXPECT_EQ(read_with_first_coefficient("-0.0000001e-400").radial_coeffs[0], 0.0);
    EXPECT_EQ(read_with_first_coefficient("1e-310").radial_coeffs[0], 1e-310);
    EXPECT_EQ(read_with_first_coefficient("1.7976931348623157e308").radial_coeffs[0],
              std::numeric_limits<double>::max());
    // 100000e304 is 1e309, which overflows. The others lack digits or are non-finite words.
    for (const char* bad : {"1e400", "-1e309", "100000e304", "inf", "nan", "-", ".", "e5", "1e+"}) {
        EXPECT_EQ(reader_error(bad), "invalid MTP-2 potential 'p': could not read radial coefficients value") << bad;
    }
}

namespace {

// `head`, then one byte over and over without end: what a device would give.
class EndlessBytes : public std::streambuf {
public:
    EndlessBytes(const std::string& head, char byte) : head_(head), rest_(4096, byte) {}

protected:
    int_type underflow() override {
        // Serves head_ once, unless it is empty, and then rest_ for every later call. Each call
        // resets the get area, so the stream never reaches end of file.
        std::string& next = head_done_ || head_.empty() ? rest_ : head_;
        head_done_ = true;
        setg(next.data(), next.data(), next.data() + next.size());
        return traits_type::to_int_type(next[0]);
    }

private:
    std::string head_;
    std::string rest_;
    bool head_done_ = false;
};

std::string endless_input_error(const std::string& head, char byte) {
    EndlessBytes input(head, byte);
    std::istream in(&input);
    OfficialMtpModel model;
    try {
        read_mtp2_potential(in, "p", model);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // Any message other than "no error" means the reader stopped on its own.
    return "no error";
}

}  // namespace

// The first two lines are compared with fixed texts: an input that never
// ends such a line is refused as soon as it is longer, not read forever.
TEST(Mtp2Reader, EndlessLinesAreRefused) {
    // A first line of endless '\0' or 'M' grows longer than "MTP" and is refused there.
    EXPECT_EQ(endless_input_error("", '\0'), "invalid MTP-2 potential 'p': file is not in MTP format");
    EXPECT_EQ(endless_input_error("", 'M'), "invalid MTP-2 potential 'p': file is not in MTP format");
    // After a correct first line, an endless 'v' line is refused as the version line.
    EXPECT_EQ(endless_input_error("MTP\n", 'v'), "invalid MTP-2 potential 'p': only MTP version 1.1.0 is supported");
}

TEST(Mtp2Reader, NumbersIgnoreTheLocale) {
    // Both the coefficient and min_dist must parse with '.', even though the global locale uses
    // ','.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const OfficialMtpModel model = read_with_first_coefficient("0.75");
    std::locale::global(previous);
    EXPECT_EQ(model.radial_coeffs[0], 0.75);
    EXPECT_EQ(model.min_dist, 2.0);
}

TEST(NativeMtp, FeatureCountOverflowIsAParameterError) {
    MtpOptions options;
    options.species = {1, 2, 3};
    // The maximum int32 sizes with three species overflow the feature count, and that must be
    // reported as invalid_argument.
    options.radial_basis_size = std::numeric_limits<int32_t>::max();
    options.radial_funcs_count = std::numeric_limits<int32_t>::max();
    EXPECT_THROW(native_mtp_feature_count(options), std::invalid_argument);
    options.radial_basis_size = 4;
    options.radial_funcs_count = 1;
    options.species = {1};
    EXPECT_EQ(native_mtp_feature_count(options), 38);
}

// A model record filled by hand, with tables that do not fit together: the
// kernel refuses it before reading them.
class Mtp2KernelTables : public ::testing::Test {
protected:
    void SetUp() override {
        std::istringstream in(std::string(kMinimal).replace(std::string(kMinimal).find("COEFF"), 5, "0.5"));
        read_mtp2_potential(in, "p", model);
        // A 20 Å cubic cell holding two atoms 2 apart, which is within max_dist 5.
        arrays.add({20, 0, 0, 0, 20, 0, 0, 0, 20}, {{1, 1, 1}, {3, 1, 1}}, 1);
    }
    // Builds the neighbour list at model.max_dist. It returns the kernel's invalid_argument
    // message, or "" when the kernel accepts the model.
    std::string run() {
        const StructureBatch batch = arrays.view();
        ComputeControl control;
        const NeighborList list = build_batch_neighbor_list(batch, &control, 1, false, true, model.max_dist);
        std::vector<double> rows(2 * (model.alpha_moment_mapping.size() + 1));
        try {
            mtp2_worker(batch, {1}, model, list, 1, mtp2_max_degree(model), control, rows.data());
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    }
    OfficialMtpModel model;
    zv_test::OwnedArrays arrays;
};

TEST_F(Mtp2KernelTables, ValidModelRuns) { EXPECT_EQ(run(), ""); }

TEST_F(Mtp2KernelTables, MoreBasicRowsThanMoments) {
    // Two basic rows now face a moment count of 1.
    model.alpha_moments_count = 1;
    model.alpha_moment_mapping = {0};
    EXPECT_EQ(run(), "invalid MTP-2 potential tables");
}

TEST_F(Mtp2KernelTables, IndicesOutsideTheirTables) {
    // Moment index 2 lies past the two moments.
    model.alpha_moment_mapping = {2};
    EXPECT_EQ(run(), "invalid MTP-2 potential tables");
    // Each step restores the previous fault, so only one table is broken at a time.
    model.alpha_moment_mapping = {0};
    model.alpha_index_times = {{0, 0, 1, 2}};
    EXPECT_EQ(run(), "invalid MTP-2 potential tables");
    model.alpha_index_times.clear();
    model.alpha_index_basic[1][0] = 1;
    EXPECT_EQ(run(), "invalid MTP-2 potential tables");
    model.alpha_index_basic[1][0] = 0;
    // Leaves one coefficient where the basis size of 2 and one radial function call for two.
    model.radial_coeffs.pop_back();
    EXPECT_EQ(run(), "invalid MTP-2 potential tables");
}
