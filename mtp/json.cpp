#include "mtp/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zentravolix {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Restores the nesting depth when a container is left, also by an exception.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {}
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

}  // namespace

const JsonValue& JsonValue::at(const std::string& key) const {
    const auto it = object.find(key);
    if (kind != kObject || it == object.end()) {
        throw std::invalid_argument("MTP-4 JSON is missing key '" + key + "'");
    }
    return it->second;
}

const JsonValue& JsonValue::index(std::size_t i) const {
    if (i >= array.size()) {
        throw std::invalid_argument("MTP-4 JSON array index is out of range");
    }
    return array[i];
}

const std::string& json_as_string(const JsonValue& value) {
    if (value.kind != JsonValue::kString) {
        throw std::invalid_argument("MTP-4 JSON value is not a string");
    }
    return value.string;
}

double json_as_number(const JsonValue& value) {
    // Written so that a NaN fails the test as well.
    if (value.kind != JsonValue::kNumber || !(std::fabs(value.number) <= std::numeric_limits<double>::max())) {
        throw std::invalid_argument("MTP-4 JSON value is not a finite number");
    }
    return value.number;
}

int32_t json_as_int(const JsonValue& value) {
    const double v = json_as_number(value);
    if (std::trunc(v) != v || v < -2147483648.0 || v > 2147483647.0) {
        throw std::invalid_argument("MTP-4 JSON value is not an integer");
    }
    return static_cast<int32_t>(v);
}

bool json_as_bool(const JsonValue& value) {
    if (value.kind != JsonValue::kBoolean) {
        throw std::invalid_argument("MTP-4 JSON value is not a boolean");
    }
    return value.boolean;
}

void JsonParser::fail(const std::string& detail) const {
    throw std::invalid_argument("invalid MTP-4 JSON at byte " + std::to_string(pos_) + ": " + detail);
}

void JsonParser::skip_whitespace() {
    while (!at_end() && is_whitespace(peek())) {
        ++pos_;
    }
}

void JsonParser::expect(char c) {
    skip_whitespace();
    if (at_end() || peek() != c) {
        fail(std::string("expected '") + c + "'");
    }
    ++pos_;
}

void JsonParser::enter_container() {
    if (depth_ >= kMaxDepth) {
        fail("nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ++depth_;
}

JsonValue JsonParser::parse_document() {
    skip_whitespace();
    JsonValue root = parse_value();
    skip_whitespace();
    if (!at_end()) {
        fail("trailing characters");
    }
    return root;
}

JsonValue JsonParser::parse_value() {
    skip_whitespace();
    if (at_end()) {
        fail("unexpected end of input");
    }
    switch (peek()) {
        case '"': {
            JsonValue v;
            v.kind = JsonValue::kString;
            v.string = parse_string();
            return v;
        }
        case '[':
            return parse_array();
        case '{':
            return parse_object();
        case 't': {
            JsonValue v;
            v.kind = JsonValue::kBoolean;
            v.boolean = true;
            return parse_literal("true", std::move(v));
        }
        case 'f': {
            JsonValue v;
            v.kind = JsonValue::kBoolean;
            return parse_literal("false", std::move(v));
        }
        case 'n':
            return parse_literal("null", JsonValue{});
        default:
            return parse_number();
    }
}

JsonValue JsonParser::parse_literal(std::string_view word, JsonValue value) {
    // Only the word itself is examined; whatever follows is the caller's.
    if (text_.substr(pos_, word.size()) != word) {
        fail("invalid literal");
    }
    pos_ += word.size();
    return value;
}

JsonValue JsonParser::parse_array() {
    enter_container();
    DepthGuard guard(depth_);
    ++pos_;  // '['
    JsonValue out;
    out.kind = JsonValue::kArray;
    skip_whitespace();
    if (!at_end() && peek() == ']') {
        ++pos_;
        return out;
    }
    for (;;) {
        out.array.push_back(parse_value());
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return out;
        }
        expect(',');
    }
}

JsonValue JsonParser::parse_object() {
    skip_whitespace();
    if (at_end() || peek() != '{') {
        expect('{');  // fails with its detail
    }
    // The depth error names the offending bracket, as for arrays.
    enter_container();
    DepthGuard guard(depth_);
    ++pos_;
    JsonValue out;
    out.kind = JsonValue::kObject;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
        ++pos_;
        return out;
    }
    for (;;) {
        skip_whitespace();
        if (at_end() || peek() != '"') {
            fail("expected '\"'");
        }
        std::string key = parse_string();
        skip_whitespace();
        if (at_end() || peek() != ':') {
            fail("expected ':'");
        }
        ++pos_;
        JsonValue value = parse_value();
        out.object.try_emplace(std::move(key), std::move(value));
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return out;
        }
        if (!at_end() && peek() == ',') {
            ++pos_;
            continue;
        }
        fail("expected ','");
    }
}

std::string JsonParser::parse_string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
        if (at_end()) {
            fail("unterminated string");
        }
        const char c = peek();
        ++pos_;
        if (c == '"') {
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at_end()) {
            fail("unterminated string escape");
        }
        const char e = peek();
        ++pos_;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                // The code point is not decoded: it stands as one '?'.
                if (text_.size() - pos_ < 4) {
                    fail("short unicode escape");
                }
                pos_ += 4;
                out.push_back('?');
                break;
            default:
                fail("invalid string escape");
        }
    }
}

JsonValue JsonParser::parse_number() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const std::size_t n = text_.size();
    bool negative = false;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) {
        negative = text_[p] == '-';
        ++p;
    }
    const std::size_t int_begin = p;
    while (p < n && is_digit(text_[p])) ++p;
    const std::size_t int_end = p;
    std::size_t frac_begin = p;
    std::size_t frac_end = p;
    if (p < n && text_[p] == '.') {
        ++p;
        frac_begin = p;
        while (p < n && is_digit(text_[p])) ++p;
        frac_end = p;
    }
    bool has_exponent = false;
    std::size_t exp_digits_begin = p;
    std::size_t exp_digits_end = p;
    bool exp_negative = false;
    if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
        has_exponent = true;
        ++p;
        if (p < n && (text_[p] == '+' || text_[p] == '-')) {
            exp_negative = text_[p] == '-';
            ++p;
        }
        exp_digits_begin = p;
        while (p < n && is_digit(text_[p])) ++p;
        exp_digits_end = p;
    }
    if (p == start) {
        fail("expected a number");
    }
    pos_ = p;  // errors below report the offset just after the scanned text
    const bool has_mantissa_digit = int_end > int_begin || frac_end > frac_begin;
    if (!has_mantissa_digit || (has_exponent && exp_digits_end == exp_digits_begin)) {
        fail("invalid number");
    }

    // The conversion is locale-independent and correctly rounded; a leading
    // '+' is not part of its grammar.
    const char* first = text_.data() + (text_[start] == '+' ? start + 1 : start);
    const char* last = text_.data() + p;
    double value = 0.0;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Out of range either way: tell a value below the smallest subnormal
        // (which becomes a signed zero) from an overflow by its decimal order.
        int64_t order = 0;
        bool found = false;
        for (std::size_t i = int_begin; i < int_end && !found; ++i) {
            if (text_[i] != '0') {
                order = static_cast<int64_t>(int_end - i) - 1;
                found = true;
            }
        }
        for (std::size_t i = frac_begin; i < frac_end && !found; ++i) {
            if (text_[i] != '0') {
                order = -static_cast<int64_t>(i - frac_begin) - 1;
                found = true;
            }
        }
        int64_t exponent = 0;
        for (std::size_t i = exp_digits_begin; i < exp_digits_end; ++i) {
            exponent = exponent * 10 + (text_[i] - '0');
            if (exponent > 1000000000) break;  // saturate; far beyond any double
        }
        if (exp_negative) exponent = -exponent;
        if (!found || order + exponent >= 0) {
            fail("invalid number");
        }
        value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value)) {
        fail("invalid number");
    }
    JsonValue out;
    out.kind = JsonValue::kNumber;
    out.number = value;
    return out;
}

}  // namespace zentravolix
