/*
 * Reads the JSON of MTP-4 potentials in two ways. JsonParser walks the text once, either building
 * a JsonValue tree or, with Build false, only validating it; one template per construct serves
 * both modes, so they accept the same grammar. JsonDocument validates the whole text once, and
 * JsonRef then reads it in place by byte offsets, re-parsing only the scalars asked for, with
 * helper walks that rely on that earlier check. The json_as_* functions convert either form to
 * strings, finite numbers, 32-bit integers or booleans, throwing std::invalid_argument on a kind
 * or range mismatch.
 */
#include "mtp/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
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

// Throws both for a missing key and for a value that is not an object; a found key yields the
// first value kept for it.
const JsonValue& JsonValue::at(const std::string& key) const {
    const auto it = object.find(key);
    if (kind != kObject || it == object.end()) {
        throw std::invalid_argument("MTP-4 JSON is missing key '" + key + "'");
    }
    return it->second;
}

// Bounds-checked: an index equal to the size already fails as out of range.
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
    // Accepts only whole values in int32 range: 3.0 gives 3, while 3.5 and 2147483648.0 are
    // refused.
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

// Every parse error carries pos_, the byte offset reached when it was raised.
void JsonParser::fail(const std::string& detail) const {
    throw std::invalid_argument("invalid MTP-4 JSON at byte " + std::to_string(pos_) + ": " + detail);
}

void JsonParser::skip_whitespace() {
    while (!at_end() && is_whitespace(peek())) {
        ++pos_;
    }
}

// Skips whitespace before the character, so callers need not do so.
void JsonParser::expect(char c) {
    skip_whitespace();
    if (at_end() || peek() != c) {
        fail(std::string("expected '") + c + "'");
    }
    ++pos_;
}

// Bounds the recursion of value, array and object at kMaxDepth open containers; the matching
// decrement is done by DepthGuard.
void JsonParser::enter_container() {
    if (depth_ >= kMaxDepth) {
        fail("nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ++depth_;
}

// Builds the tree for the whole text; anything but whitespace after the root value is an error, as
// in "{} x".
JsonValue JsonParser::parse_document() {
    skip_whitespace();
    JsonValue root = parse_value();
    skip_whitespace();
    if (!at_end()) {
        fail("trailing characters");
    }
    return root;
}

// Uses the same grammar as parse_document but builds nothing; JsonDocument relies on it to
// validate the text once.
void JsonParser::check_document() {
    skip_whitespace();
    skip_value();
    skip_whitespace();
    if (!at_end()) {
        fail("trailing characters");
    }
}

JsonValue JsonParser::parse_value() { return value<true>(); }

void JsonParser::skip_value() { value<false>(); }

JsonValue JsonParser::parse_object() { return object<true>(); }

// Build chooses between collecting contents and only advancing pos_; in skip mode the returned
// values carry their kind but no collected contents.
template <bool Build>
JsonValue JsonParser::value() {
    skip_whitespace();
    if (at_end()) {
        fail("unexpected end of input");
    }
    switch (peek()) {
        case '"': {
            JsonValue v;
            v.kind = JsonValue::kString;
            scan_string(Build ? &v.string : nullptr);
            return v;
        }
        case '[':
            return array<Build>();
        case '{':
            return object<Build>();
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
        // Anything else, including the ']' after a trailing comma as in [1,], reaches the number
        // scan and fails there.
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

template <bool Build>
JsonValue JsonParser::array() {
    enter_container();
    // The guard is constructed only after enter_container succeeds, so the depth drops by one on
    // return and on any exception below, but not when the depth check itself fails.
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
        if constexpr (Build) {
            out.array.push_back(value<true>());
        } else {
            value<false>();
        }
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return out;
        }
        // After an element only ']' or ',' may follow, and a ',' demands another value, so [1,] is
        // refused.
        expect(',');
    }
}

template <bool Build>
JsonValue JsonParser::object() {
    skip_whitespace();
    // This is also entered directly through parse_object, so the opening brace is checked here
    // rather than assumed.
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
        // Keys must be strings, and a ',' demands another member, so {"a":1,} fails here.
        if (at_end() || peek() != '"') {
            fail("expected '\"'");
        }
        std::string key;
        scan_string(Build ? &key : nullptr);
        skip_whitespace();
        if (at_end() || peek() != ':') {
            fail("expected ':'");
        }
        ++pos_;
        if constexpr (Build) {
            JsonValue member = value<true>();
            // try_emplace keeps the first of repeated keys, matching JsonRef::find.
            out.object.try_emplace(std::move(key), std::move(member));
        } else {
            value<false>();
        }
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

// With out null the string is only skipped. pos_ always ends just past the closing quote, and
// bytes other than escapes are copied unchanged.
void JsonParser::scan_string(std::string* out) {
    ++pos_;  // the opening quote
    auto put = [out](char c) {
        if (out != nullptr) {
            out->push_back(c);
        }
    };
    for (;;) {
        if (at_end()) {
            fail("unterminated string");
        }
        const char c = peek();
        ++pos_;
        if (c == '"') {
            return;
        }
        if (c != '\\') {
            put(c);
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
                put(e);
                break;
            case 'b':
                put('\b');
                break;
            case 'f':
                put('\f');
                break;
            case 'n':
                put('\n');
                break;
            case 'r':
                put('\r');
                break;
            case 't':
                put('\t');
                break;
            case 'u':
                // The code point is not decoded: it stands as one '?'.
                if (text_.size() - pos_ < 4) {
                    fail("short unicode escape");
                }
                pos_ += 4;
                put('?');
                break;
            default:
                fail("invalid string escape");
        }
    }
}

// Scans sign, digits, fraction and exponent by hand, then lets std::from_chars convert exactly
// that span. The scan admits a leading '+' and a mantissa with digits on only one side of the
// point, such as ".5".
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
    // A mantissa needs at least one digit, and an exponent marker needs digits after it: "-", ".",
    // "1e" and "1e+" all fail.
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
        // order is the power of ten of the first nonzero digit: "120" gives 2 and "0.003" gives
        // -3.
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
        // A sum below zero means a magnitude under one, which can only have underflowed. For
        // example, "1e-400" gives 0 + -400 and becomes 0.0, while "1e400" fails. Digits that are
        // all zero never reach this branch, so !found is refused too.
        if (!found || order + exponent >= 0) {
            fail("invalid number");
        }
        value = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value)) {
        // Any other conversion error, a span not fully consumed or a non-finite result is refused,
        // so every parsed number is finite.
        fail("invalid number");
    }
    JsonValue out;
    out.kind = JsonValue::kNumber;
    out.number = value;
    return out;
}

// ---------------------------------------------------------------------------
// Reading a checked document in place
// ---------------------------------------------------------------------------

namespace {

// Sentinel offset that ends an array walk; an iterator at the end of an array holds it.
constexpr std::size_t kEnd = std::string_view::npos;

// The text was checked, so the steps below can only run past its end if
// that check and these walks disagree; they stop there rather than read on.
[[noreturn]] void lost_place() { throw std::logic_error("MTP-4 JSON walk left the checked document"); }

std::size_t skip_ws(std::string_view text, std::size_t p) {
    while (p < text.size() && is_whitespace(text[p])) ++p;
    return p;
}

char byte_at(std::string_view text, std::size_t p) {
    if (p >= text.size()) lost_place();
    return text[p];
}

// Just past the closing quote of the string whose opening quote is at p.
std::size_t end_of_string(std::string_view text, std::size_t p) {
    // A backslash skips its escaped byte, or 'u' and four more bytes, so an escaped quote never
    // ends the string early.
    ++p;
    for (;;) {
        const char c = byte_at(text, p++);
        if (c == '"') return p;
        if (c == '\\') p += byte_at(text, p) == 'u' ? 5 : 1;
    }
}

// Just past the value starting at p. Inside a container only strings need
// care: numbers and literals hold no brackets or quotes.
std::size_t end_of_value(std::string_view text, std::size_t p) {
    switch (byte_at(text, p)) {
        case '"':
            return end_of_string(text, p);
        case '[':
        case '{': {
            // Brackets of both kinds are counted together; since the check already paired them,
            // the depth returns to zero at the partner of the opening one. Strings are jumped over
            // whole, so brackets inside them are not counted.
            std::size_t depth = 0;
            for (;;) {
                const char c = byte_at(text, p);
                if (c == '"') {
                    p = end_of_string(text, p);
                    continue;
                }
                if (c == '[' || c == '{') {
                    ++depth;
                } else if ((c == ']' || c == '}') && --depth == 0) {
                    return p + 1;
                }
                ++p;
            }
        }
        // Literal lengths: "true" and "null" take 4 bytes and "false" takes 5; the check
        // guaranteed these words.
        case 't':
        case 'n':
            return p + 4;
        case 'f':
            return p + 5;
        default: {
            // The number rule's scan: sign, digits, fraction, exponent.
            const std::size_t n = text.size();
            if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
            while (p < n && is_digit(text[p])) ++p;
            if (p < n && text[p] == '.') {
                ++p;
                while (p < n && is_digit(text[p])) ++p;
            }
            if (p < n && (text[p] == 'e' || text[p] == 'E')) {
                ++p;
                if (p < n && (text[p] == '+' || text[p] == '-')) ++p;
                while (p < n && is_digit(text[p])) ++p;
            }
            return p;
        }
    }
}

// Calls fn(key, value) with the offsets of each member's key (its opening
// quote) and value, in document order, until fn returns true.
template <class Fn>
void for_each_member(std::string_view text, std::size_t object, Fn&& fn) {
    // Offsets stay relative to the whole text. Each step assumes the checked layout of key, ':',
    // value and then ',' or '}'.
    std::size_t p = skip_ws(text, object + 1);
    if (byte_at(text, p) == '}') return;
    for (;;) {
        const std::size_t key = p;
        p = skip_ws(text, end_of_string(text, key));  // at ':'
        const std::size_t value = skip_ws(text, p + 1);
        if (fn(key, value)) return;
        p = skip_ws(text, end_of_value(text, value));
        if (byte_at(text, p) == '}') return;
        p = skip_ws(text, p + 1);  // after ','
    }
}

// Whether the key string at offset `key` reads as `wanted`.
bool key_is(std::string_view text, std::size_t key, const std::string& wanted) {
    // raw is the bytes between the quotes: a key at offset 10 written as "ab" ends at 14, giving
    // 14 - 10 - 2 = 2 bytes. A key containing an escape is decoded by the tree parser's string
    // rules instead, so both readers compare the same key text.
    const std::size_t end = end_of_string(text, key);
    const std::string_view raw = text.substr(key + 1, end - key - 2);
    if (raw.find('\\') == std::string_view::npos) return raw == wanted;
    return JsonParser(text, key).parse_value().string == wanted;
}

// The offset of the element after the one at p, or kEnd.
std::size_t next_element(std::string_view text, std::size_t p) {
    p = skip_ws(text, end_of_value(text, p));
    if (byte_at(text, p) == ']') return kEnd;
    return skip_ws(text, p + 1);  // after ','
}

}  // namespace

// Validates the full text once without building a tree; every later JsonRef walk depends on that
// check. root_ is the first non-whitespace byte.
JsonDocument::JsonDocument(std::string_view text) : text_(text) {
    JsonParser(text).check_document();
    root_ = skip_ws(text, 0);
}

int32_t JsonRef::kind() const {
    // The first byte decides the kind, which is sound only for offsets at the start of a checked
    // value.
    switch (text_[offset_]) {
        case '"':
            return JsonValue::kString;
        case '[':
            return JsonValue::kArray;
        case '{':
            return JsonValue::kObject;
        case 't':
        case 'f':
            return JsonValue::kBoolean;
        case 'n':
            return JsonValue::kNull;
        default:
            return JsonValue::kNumber;
    }
}

// Returns nullopt for a non-object or an absent key; the member scan stops at the first match.
std::optional<JsonRef> JsonRef::find(const std::string& key) const {
    if (kind() != JsonValue::kObject) return std::nullopt;
    std::optional<JsonRef> out;
    for_each_member(text_, offset_, [&](std::size_t k, std::size_t v) {
        if (!key_is(text_, k, key)) return false;
        out = JsonRef(text_, v);  // the first of repeated keys
        return true;
    });
    return out;
}

JsonRef JsonRef::at(const std::string& key) const {
    const std::optional<JsonRef> found = find(key);
    if (!found) throw std::invalid_argument("MTP-4 JSON is missing key '" + key + "'");
    return *found;
}

JsonRef::Iterator JsonRef::begin() const {
    // A non-array iterates as empty, and an empty array starts at kEnd.
    if (kind() != JsonValue::kArray) return end();
    const std::size_t p = skip_ws(text_, offset_ + 1);
    return Iterator(text_, byte_at(text_, p) == ']' ? kEnd : p);
}

JsonRef::Iterator& JsonRef::Iterator::operator++() {
    pos_ = next_element(text_, pos_);
    return *this;
}

// Each call walks the whole array; index(i) likewise walks from the first element up to element i.
std::size_t JsonRef::size() const {
    std::size_t n = 0;
    for (Iterator it = begin(); it != end(); ++it) ++n;
    return n;
}

JsonRef JsonRef::index(std::size_t i) const {
    std::size_t k = 0;
    for (Iterator it = begin(); it != end(); ++it, ++k) {
        if (k == i) return *it;
    }
    throw std::invalid_argument("MTP-4 JSON array index is out of range");
}

// Containers come back as a JsonValue with only their kind set, so json_as_* on them fails with
// the kind message. Scalars are re-parsed from their offset, and the parser stops after the value.
JsonValue JsonRef::scalar() const {
    const int32_t k = kind();
    if (k == JsonValue::kArray || k == JsonValue::kObject) {
        JsonValue out;
        out.kind = k;
        return out;
    }
    return JsonParser(text_, offset_).parse_value();
}

// Returns a copy, since the parsed value is local to this call.
std::string json_as_string(const JsonRef& value) {
    const JsonValue v = value.scalar();
    return json_as_string(v);
}

double json_as_number(const JsonRef& value) { return json_as_number(value.scalar()); }

int32_t json_as_int(const JsonRef& value) { return json_as_int(value.scalar()); }

bool json_as_bool(const JsonRef& value) { return json_as_bool(value.scalar()); }

}  // namespace zentravolix
