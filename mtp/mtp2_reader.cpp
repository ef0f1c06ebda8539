/*
 * Reads MTP-2 text potentials into an OfficialMtpModel and chooses between MTP-2 and MTP-4 JSON
 * for a file or for bytes in memory. Mtp2Reader pulls characters straight from a streambuf and
 * splits them into lines, words, punctuation and numbers of bounded length. read_mtp2_potential
 * walks the fixed key order of the format, checks each count against its limit before reading the
 * table it sizes, and checks the cross-table indices at the end. load_official_mtp_model picks the
 * format from the first non-blank byte of the file and records every block it reads, so the caller
 * can keep the exact bytes. parse_official_mtp_model makes the same choice on those bytes and
 * reads them again.
 */
#include "mtp/mtp2_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <vector>

#include "core/checked.hpp"
#include "core/model_file.hpp"
#include "mtp/mtp4_road.hpp"

namespace zentravolix {

namespace {

// Counts beyond these cannot come from a real potential; refusing them keeps
// every table and every per-atom scratch array small.
constexpr int64_t kMaxSpecies = 1 << 12;
// Upper bound for radial_basis_size and for radial_funcs_count, each on its own.
constexpr int64_t kMaxRadialSize = 1 << 16;
// Upper bound for S * S * R * D, the number of radial coefficients.
constexpr int64_t kMaxRadialCoeffs = int64_t{1} << 24;
// Upper bound for alpha_moments_count, which in turn bounds alpha_index_basic_count.
constexpr int64_t kMaxMoments = 1 << 20;
// Upper bound for alpha_index_times_count and alpha_scalar_moments.
constexpr int64_t kMaxRows = int64_t{1} << 24;
// Largest a + b + c of a basic row: the per-neighbour power tables hold
// this many entries, and anything near it overflows double anyway.
constexpr int64_t kMaxDegree = 1024;
// Longest word kept; longer words are kept truncated to one character more,
// so they never match a token.
constexpr std::size_t kMaxWord = 4096;
// Longest number text read: take_digits stops one character past it, and the caller then refuses
// the number.
constexpr std::size_t kMaxNumber = 1024;

// The same six characters that isspace accepts in the C locale, tested without consulting a
// locale.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

using Traits = std::char_traits<char>;

// Reads only through sgetc and sbumpc, so it consumes nothing beyond what the parse needs. A null
// buffer reads as empty input, which lets fail() raise the usual message without any input.
class Mtp2Reader {
public:
    Mtp2Reader(std::istream& in, const std::string& path) : buf_(in.rdbuf()), path_(path) {}
    Mtp2Reader(std::streambuf* buf, const std::string& path) : buf_(buf), path_(path) {}

    // Every reader error is a single std::invalid_argument that names the path and the detail.
    [[noreturn]] void fail(const std::string& detail) const {
        throw std::invalid_argument("invalid MTP-2 potential '" + escaped_bytes(path_) + "': " + detail);
    }

    int peek() { return buf_ == nullptr ? Traits::eof() : buf_->sgetc(); }
    int get() { return buf_ == nullptr ? Traits::eof() : buf_->sbumpc(); }
    static bool eof(int c) { return c == Traits::eof(); }

    void skip_blanks() {
        while (is_blank(peek())) {
            get();
        }
    }

    // One line from the current position without its newline; false at the
    // end of the input with nothing read. Reading stops once more than
    // `limit` characters are in: such a line matches no expected line, and
    // an endless input without newlines (a device) never holds up the reader.
    bool line(std::string& out, std::size_t limit) {
        out.clear();
        int c = get();
        if (eof(c)) {
            return false;
        }
        while (!eof(c) && c != '\n') {
            out.push_back(static_cast<char>(c));
            // A line longer than limit ends the read with the rest of the line left in the input.
            // With limit 8, a line of nine or more characters returns nine and matches neither MTP
            // form.
            if (out.size() > limit) {
                break;
            }
            c = get();
        }
        return true;
    }

    void discard_line() {
        int c = get();
        while (!eof(c) && c != '\n') {
            c = get();
        }
    }

    // Returns false only when blanks run to the end of the input.
    bool word(std::string& out) {
        skip_blanks();
        out.clear();
        for (int c = peek(); !eof(c) && !is_blank(c); c = peek()) {
            if (out.size() <= kMaxWord) {
                out.push_back(static_cast<char>(c));
            }
            get();
        }
        return !out.empty();
    }

    // A missing word and a wrong word give the same error.
    void expect_token(const std::string& token) {
        std::string w;
        if (!word(w) || w != token) {
            fail("expected '" + token + "'");
        }
    }

    void expect_key_assignment(const std::string& key) {
        expect_token(key);
        expect_token("=");
    }

    std::string read_word(const std::string& what) {
        std::string w;
        if (!word(w)) {
            fail("could not read " + what);
        }
        return w;
    }

    // Returns the next non-blank character whatever it is; callers compare it with the punctuation
    // they expect.
    char read_char(const std::string& what) {
        skip_blanks();
        const int c = get();
        if (eof(c)) {
            fail("could not read " + what);
        }
        return static_cast<char>(c);
    }

    // Takes the characters that can continue a number of this form; the first
    // one that cannot stays in the input.
    void take_sign(std::string& text) {
        const int c = peek();
        if (c == '+' || c == '-') {
            text.push_back(static_cast<char>(get()));
        }
    }
    std::size_t take_digits(std::string& text) {
        std::size_t n = 0;
        while (is_digit(peek())) {
            text.push_back(static_cast<char>(get()));
            ++n;
            if (text.size() > kMaxNumber) {
                return n;
            }
        }
        return n;
    }

    // Takes an optional sign and at least one digit, and the first other character stays in the
    // input, so "12," reads 12 and leaves the comma.
    int32_t read_int(const std::string& what) {
        skip_blanks();
        std::string text;
        take_sign(text);
        const std::size_t digits = take_digits(text);
        if (digits == 0 || text.size() > kMaxNumber) {
            fail("could not read " + what);
        }
        // from_chars does not accept a leading '+', so it is stepped over, while '-' is parsed by
        // from_chars itself.
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        const char* last = text.data() + text.size();
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        // A value outside int32, such as 2147483648, gives result_out_of_range and is refused.
        if (ec != std::errc() || end != last) {
            fail("could not read " + what);
        }
        return value;
    }

    // At least one digit is needed across the integer and fraction parts, so "5.", ".5" and "5"
    // read but "." does not. An exponent marker must be followed by digits.
    double read_double(const std::string& what) {
        skip_blanks();
        std::string text;
        take_sign(text);
        std::size_t mantissa = take_digits(text);
        if (peek() == '.') {
            text.push_back(static_cast<char>(get()));
            mantissa += take_digits(text);
        }
        if (mantissa == 0 || text.size() > kMaxNumber) {
            fail("could not read " + what);
        }
        if (peek() == 'e' || peek() == 'E') {
            text.push_back(static_cast<char>(get()));
            take_sign(text);
            if (take_digits(text) == 0 || text.size() > kMaxNumber) {
                fail("could not read " + what);
            }
        }
        // Kept for the sign of the zero returned on underflow.
        const bool negative = text[0] == '-';
        const char* first = text.data() + (text[0] == '+' ? 1 : 0);
        const char* last = text.data() + text.size();
        double value = 0.0;
        const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
        // An out-of-range result is either an underflow, read as a signed zero, or an overflow,
        // which is refused below together with any non-finite value.
        if (ec == std::errc::result_out_of_range && underflows(text)) {
            return negative ? -0.0 : 0.0;
        }
        if (ec != std::errc() || end != last || !std::isfinite(value)) {
            fail("could not read " + what);
        }
        return value;
    }

    std::string path() const { return path_; }

private:
    // An out-of-range decimal is too small rather than too large when its
    // first significant digit lies below the units place.
    static bool underflows(const std::string& text) {
        // Zeros before the first significant digit count only after the point, as leading, and
        // every digit before the point from the first significant one on counts as an integer
        // digit. For example, "0.0012e-400" gives leading 2, position -2 and a sum of -402, so it
        // underflows, while "12e400" gives position 2 and a sum of 402, so it overflows.
        int64_t position = 0;  // decimal exponent of the first significant digit, plus one
        bool seen_point = false;
        bool significant = false;
        std::size_t k = (text[0] == '+' || text[0] == '-') ? 1 : 0;
        int64_t leading = 0;
        int64_t integer_digits = 0;
        for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
            if (text[k] == '.') {
                seen_point = true;
                continue;
            }
            if (!significant && text[k] == '0') {
                if (seen_point) {
                    ++leading;
                }
                continue;
            }
            significant = true;
            if (!seen_point) {
                ++integer_digits;
            }
        }
        // A mantissa with no significant digit is zero.
        if (!significant) {
            return true;
        }
        position = integer_digits > 0 ? integer_digits : -leading;
        int64_t exponent = 0;
        if (k < text.size()) {
            ++k;
            bool negative = false;
            if (text[k] == '+' || text[k] == '-') {
                negative = text[k] == '-';
                ++k;
            }
            for (; k < text.size(); ++k) {
                // The cap keeps the accumulation within int64 however many exponent digits there
                // are, and it lies far beyond the decimal exponent range of a double.
                exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), int64_t{1} << 40);
            }
            if (negative) {
                exponent = -exponent;
            }
        }
        // A first significant digit below the units place means a magnitude under 1, which cannot
        // be an overflow.
        return position + exponent < 0;
    }

    std::streambuf* buf_;
    std::string path_;
};

// The reader's input straight from the open file, a block at a time: only
// the part of the file up to alpha_moment_mapping is ever read. A read error
// ends the input, as the end of the file would. With `record`, every block
// read since the last rewind is appended to it: those bytes are all the
// reader ever sees, so reading them again gives the same model.
class ModelFileBuffer : public std::streambuf {
public:
    // On the heap: the reader may run on a thread with a small stack.
    ModelFileBuffer(ModelFile& file, std::string* record)
        : file_(file), record_(record), buffer_(std::size_t{1} << 16) {}

    // Drops the buffered block and the record, then moves the file back to its start, so the next
    // read sees and records the file from byte 0.
    bool rewind() {
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        if (record_ != nullptr) {
            record_->clear();
        }
        return file_.rewind();
    }

protected:
    // Once the get area is used up, reads the next block, appends it to the record and makes it
    // the new get area. A read of zero or fewer bytes ends the input.
    int_type underflow() override {
        if (gptr() < egptr()) {
            return Traits::to_int_type(*gptr());
        }
        const std::ptrdiff_t got = file_.read(buffer_.data(), buffer_.size());
        if (got <= 0) {
            return Traits::eof();
        }
        if (record_ != nullptr) {
            record_->append(buffer_.data(), static_cast<std::size_t>(got));
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
        return Traits::to_int_type(*gptr());
    }

private:
    ModelFile& file_;
    std::string* record_;
    std::vector<char> buffer_;
};

// Bytes already in memory as a read-only input.
class BytesBuffer : public std::streambuf {
public:
    // setg takes non-const pointers; the reader only reads through sgetc and sbumpc.
    explicit BytesBuffer(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

// The same test load_official_mtp_model applies to a file: the first non-blank byte must be '{' or
// '['. Empty or all-blank bytes do not count as JSON.
bool starts_as_json(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && is_blank(static_cast<unsigned char>(bytes[i]))) {
        ++i;
    }
    return i < bytes.size() && (bytes[i] == '{' || bytes[i] == '[');
}

// Checks the upper bound only; callers check lower bounds first with their own messages.
void check_count(const Mtp2Reader& reader, int64_t value, int64_t limit, const char* field) {
    if (value > limit) {
        reader.fail(std::string(field) + " is too large");
    }
}

// A braced list of `count` values separated by commas.
template <class ReadValue>
void read_braced_values(Mtp2Reader& reader, const std::string& name, int64_t count, ReadValue&& read_value) {
    // Accepts "{ v, v, v }" with exactly count values and blanks anywhere. A trailing comma is
    // refused because the closing brace must follow the last value, and with count 0 only "{ }" is
    // accepted.
    if (reader.read_char(name + " opening brace") != '{') {
        reader.fail("expected opening brace for " + name);
    }
    for (int64_t k = 0; k < count; ++k) {
        read_value();
        if (k + 1 < count && reader.read_char(name + " separator") != ',') {
            reader.fail("expected separator for " + name);
        }
    }
    if (reader.read_char(name + " closing brace") != '}') {
        reader.fail("expected closing brace for " + name);
    }
}

void read_int4_rows(Mtp2Reader& reader, const std::string& key, int64_t count,
                    std::vector<std::array<int32_t, 4>>& rows) {
    reader.expect_key_assignment(key);
    if (reader.read_char(key + " opening brace") != '{') {
        reader.fail("expected opening brace for " + key);
    }
    rows.clear();
    // The reservation is capped at 4096 rows, so a large count in a short file fails on its
    // missing rows before much memory is allocated.
    rows.reserve(to_size(std::min<int64_t>(count, 1 << 12)));
    for (int64_t r = 0; r < count; ++r) {
        if (reader.read_char(key + " row") != '{') {
            reader.fail("expected row opening brace for " + key);
        }
        std::array<int32_t, 4> row{};
        for (int k = 0; k < 4; ++k) {
            row[static_cast<std::size_t>(k)] = reader.read_int(key + " value");
            if (k < 3 && reader.read_char(key + " separator") != ',') {
                reader.fail("expected separator for " + key);
            }
        }
        if (reader.read_char(key + " row closing brace") != '}') {
            reader.fail("expected row closing brace for " + key);
        }
        rows.push_back(row);
        if (r + 1 < count && reader.read_char(key + " row separator") != ',') {
            reader.fail("expected row separator for " + key);
        }
    }
    if (reader.read_char(key + " closing brace") != '}') {
        reader.fail("expected closing brace for " + key);
    }
}

}  // namespace

// Keys are read in the single order the format allows, with potential_name, scaling and
// potential_tag optional at their places. The model is filled as reading proceeds, so a failed
// read leaves it partly written.
void read_mtp2_potential(std::istream& in, const std::string& path, OfficialMtpModel& model) {
    Mtp2Reader reader(in, path);
    std::string text;
    // Lines are compared whole; the '\r' forms accept files with CRLF line ends.
    if (!reader.line(text, 8) || (text != "MTP" && text != "MTP\r")) {
        reader.fail("file is not in MTP format");
    }
    if (!reader.line(text, 24) || (text != "version = 1.1.0" && text != "version = 1.1.0\r")) {
        reader.fail("only MTP version 1.1.0 is supported");
    }

    std::string w;
    if (!reader.word(w)) {
        reader.fail("missing potential header");
    }
    if (w == "potential_name") {
        reader.expect_token("=");
        // The name is read and then dropped.
        reader.read_word("potential_name");
        if (!reader.word(w)) {
            reader.fail("missing species_count");
        }
    }
    if (w == "scaling") {
        reader.expect_token("=");
        model.scaling = reader.read_double("scaling");
        if (!reader.word(w)) {
            reader.fail("missing species_count");
        }
    }
    if (w != "species_count") {
        reader.fail("expected species_count");
    }
    reader.expect_token("=");
    model.species_count = reader.read_int("species_count");
    if (model.species_count < 1) {
        reader.fail("species_count must be positive");
    }
    check_count(reader, model.species_count, kMaxSpecies, "species_count");

    if (!reader.word(w)) {
        reader.fail("missing radial_basis_type");
    }
    if (w == "potential_tag") {
        // The tag runs to the end of its line and may contain blanks, so the rest of the line is
        // dropped instead of being read as one word.
        reader.discard_line();
        if (!reader.word(w)) {
            reader.fail("missing radial_basis_type");
        }
    }
    if (w != "radial_basis_type") {
        reader.fail("expected radial_basis_type");
    }
    reader.expect_token("=");
    model.radial_basis_type = reader.read_word("radial_basis_type");
    if (model.radial_basis_type != "RBChebyshev" && model.radial_basis_type != "RBChebyshev_repuls") {
        reader.fail("only RBChebyshev and RBChebyshev_repuls potentials are currently supported");
    }

    if (!reader.word(w)) {
        reader.fail("missing radial basis parameters");
    }
    if (w == "scaling") {
        reader.expect_token("=");
        // A second scaling multiplies into the first, so 2 followed by 0.5 gives 1; whether the
        // product is finite is checked at the end.
        model.scaling = model.scaling * reader.read_double("radial basis scaling");
        if (!reader.word(w)) {
            reader.fail("missing min_dist");
        }
    }
    if (w != "min_dist") {
        reader.fail("expected min_dist");
    }
    reader.expect_token("=");
    model.min_dist = reader.read_double("min_dist");
    reader.expect_key_assignment("max_dist");
    model.max_dist = reader.read_double("max_dist");
    reader.expect_key_assignment("radial_basis_size");
    model.radial_basis_size = reader.read_int("radial_basis_size");
    // The tests are written with ! so that a NaN fails each of them.
    if (!std::isfinite(model.min_dist) || !std::isfinite(model.max_dist) || !(model.min_dist >= 0.0) ||
        !(model.min_dist < model.max_dist) || model.radial_basis_size < 1) {
        reader.fail("invalid radial basis parameters");
    }
    check_count(reader, model.radial_basis_size, kMaxRadialSize, "radial_basis_size");
    reader.expect_key_assignment("radial_funcs_count");
    model.radial_funcs_count = reader.read_int("radial_funcs_count");
    if (model.radial_funcs_count < 1) {
        reader.fail("radial_funcs_count must be positive");
    }
    check_count(reader, model.radial_funcs_count, kMaxRadialSize, "radial_funcs_count");

    reader.expect_token("radial_coeffs");
    const int64_t S = model.species_count;
    const int64_t R = model.radial_funcs_count;
    const int64_t D = model.radial_basis_size;
    // Each count is bounded above, so the product cannot overflow.
    check_count(reader, S * S * R * D, kMaxRadialCoeffs, "radial_coeffs");
    // Entries arrive in storage order; the table grows as they are read, so
    // its size never runs ahead of the file.
    model.radial_coeffs.clear();
    // The reservation is capped, and the table grows with push_back as values arrive.
    model.radial_coeffs.reserve(to_size(std::min<int64_t>(S * S * R * D, 1 << 16)));
    // Blocks must appear as "ci-cj" in row-major pair order. S = 2, for instance, expects 0-0,
    // 0-1, 1-0, 1-1, each followed by R braced lists of D values, which matches the storage index
    // ((ci * S + cj) * R + l) * D + k.
    for (int64_t ci = 0; ci < S; ++ci) {
        for (int64_t cj = 0; cj < S; ++cj) {
            const std::string label = reader.read_word("radial species pair");
            if (label != std::to_string(ci) + "-" + std::to_string(cj)) {
                reader.fail("unexpected radial coefficient block " + escaped_bytes(label));
            }
            for (int64_t l = 0; l < R; ++l) {
                read_braced_values(reader, "radial coefficients", D, [&] {
                    model.radial_coeffs.push_back(reader.read_double("radial coefficients value"));
                });
            }
        }
    }

    reader.expect_key_assignment("alpha_moments_count");
    model.alpha_moments_count = reader.read_int("alpha_moments_count");
    reader.expect_key_assignment("alpha_index_basic_count");
    const int32_t basic_count = reader.read_int("alpha_index_basic_count");
    if (model.alpha_moments_count < 1 || basic_count < 1) {
        reader.fail("alpha counts must be positive");
    }
    check_count(reader, model.alpha_moments_count, kMaxMoments, "alpha_moments_count");
    // Basic row i fills moment i: more rows than moments have nowhere to go.
    if (basic_count > model.alpha_moments_count) {
        reader.fail("alpha_index_basic_count exceeds alpha_moments_count");
    }
    read_int4_rows(reader, "alpha_index_basic", basic_count, model.alpha_index_basic);

    reader.expect_key_assignment("alpha_index_times_count");
    const int32_t times_count = reader.read_int("alpha_index_times_count");
    if (times_count < 0) {
        reader.fail("alpha_index_times_count must not be negative");
    }
    check_count(reader, times_count, kMaxRows, "alpha_index_times_count");
    read_int4_rows(reader, "alpha_index_times", times_count, model.alpha_index_times);

    reader.expect_key_assignment("alpha_scalar_moments");
    const int32_t K = reader.read_int("alpha_scalar_moments");
    if (K < 1) {
        reader.fail("alpha_scalar_moments must be positive");
    }
    check_count(reader, K, kMaxRows, "alpha_scalar_moments");
    reader.expect_key_assignment("alpha_moment_mapping");
    model.alpha_moment_mapping.clear();
    // The reservation is capped as for the other tables.
    model.alpha_moment_mapping.reserve(to_size(std::min<int64_t>(K, 1 << 12)));
    read_braced_values(reader, "alpha_moment_mapping", K, [&] {
        model.alpha_moment_mapping.push_back(reader.read_int("alpha_moment_mapping value"));
    });

    // Cross-table checks run once everything is read. mu must lie within R, exponents must be
    // non-negative with a + b + c at most kMaxDegree, and product indices and mapping entries must
    // lie within alpha_moments_count.
    const int64_t M = model.alpha_moments_count;
    for (const auto& row : model.alpha_index_basic) {
        const bool ok = row[0] >= 0 && row[0] < R && row[1] >= 0 && row[2] >= 0 && row[3] >= 0 &&
                        int64_t{row[1]} + row[2] + row[3] <= kMaxDegree;
        if (!ok) {
            reader.fail("alpha_index_basic contains an out-of-range value");
        }
    }
    for (const auto& row : model.alpha_index_times) {
        if (row[0] < 0 || row[1] < 0 || row[0] >= M || row[1] >= M || row[3] < 0 || row[3] >= M) {
            reader.fail("alpha_index_times contains an out-of-range value");
        }
    }
    for (int32_t k : model.alpha_moment_mapping) {
        if (k < 0 || k >= M) {
            reader.fail("alpha_moment_mapping contains an out-of-range value");
        }
    }
    // Two finite scaling factors can still multiply to infinity.
    if (!std::isfinite(model.scaling)) {
        reader.fail("scaling must be finite");
    }
}

// Opens the file once and decides the format from its first non-blank byte. With source, the bytes
// read are handed back so that parse_official_mtp_model can rebuild the same model from them.
void load_official_mtp_model(OfficialMtpModel& model, const std::string& path, std::string* source) {
    // The file layer would stop at the first NUL and open another file.
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument("potential_path must not contain NUL bytes");
    }
    // Which format a FIFO or a device holds cannot be known without reading
    // it, so anything but a regular file is refused here, for both formats.
    ModelFile file;
    if (!file.open(path)) {
        // The MTP-2 reader's fail() gives the error its usual "invalid MTP-2 potential" form; the
        // null buffer is never read.
        Mtp2Reader(nullptr, path).fail("cannot open file");
    }
    std::string recorded;
    // Records every block, including the leading blanks skipped below.
    ModelFileBuffer buffer(file, &recorded);
    int c = buffer.sgetc();
    while (is_blank(c)) {
        buffer.sbumpc();
        c = buffer.sgetc();
    }
    if (c == '{' || c == '[') {
        // The JSON reader needs the whole text: the blocks read so far, then
        // the rest of the same open file.
        if (!file.read_rest(recorded)) {
            throw std::invalid_argument("cannot open MTP-4 JSON potential '" + escaped_bytes(path) + "'");
        }
        model.is_mtp4 = true;
        load_mtp4_potential_text(model, recorded);
    } else {
        // The blanks consumed while choosing the format are read again and the record starts over.
        // It then holds the file from its first byte up to the end of the last block the MTP-2
        // reader pulls in.
        if (!buffer.rewind()) {
            Mtp2Reader(nullptr, path).fail("cannot open file");
        }
        std::istream in(&buffer);
        read_mtp2_potential(in, path, model);
    }
    // For MTP-2 this is a prefix of the file ending with the block that holds
    // alpha_moment_mapping; for JSON it is the whole file.
    if (source != nullptr) {
        *source = std::move(recorded);
    }
}

// Chooses the format with the same first-byte test as for files, and uses path only in MTP-2 error
// messages.
void parse_official_mtp_model(OfficialMtpModel& model, std::string_view bytes, const std::string& path) {
    if (starts_as_json(bytes)) {
        model.is_mtp4 = true;
        load_mtp4_potential_text(model, bytes);
        return;
    }
    BytesBuffer buffer(bytes);
    std::istream in(&buffer);
    read_mtp2_potential(in, path, model);
}

}  // namespace zentravolix
