/*
 * Tests the JSON reader in two forms: a tree that JsonParser builds, and a JsonDocument that
 * checks the text and then reads it in place through JsonRef. Each valid case is rendered to a
 * canonical string and compared with its expected text. It is also walked node by node against the
 * in-place reading. Each invalid case must throw std::invalid_argument with the same byte offset
 * and detail from both readers. Further tests cover depth restoration, calling parser parts on
 * their own, independence from the process locale, and the typed accessors json_as_string,
 * json_as_number, json_as_bool and json_as_int on both value forms.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mtp/json.hpp"

namespace zv = zentravolix;
using namespace std::string_literals;

namespace {

// A canonical rendering of a parsed tree: numbers with 17 significant digits
// (enough to tell any two doubles apart), string bytes outside printable
// ASCII as \xHH, object members in the tree's own key order.
std::string render(const zv::JsonValue& v) {
    // The switch lists every kind and has no default; a kind outside the enumerators falls through
    // to the "?kind" return at the end, so such a tree can never match an expected string.
    switch (v.kind) {
        case zv::JsonValue::kNull:
            return "null";
        case zv::JsonValue::kBoolean:
            return v.boolean ? "true" : "false";
        case zv::JsonValue::kNumber: {
            char buf[64];
            // %.17g prints the exact double rather than the shortest text that reads back. For
            // example 0.1 renders as 0.10000000000000001, 1E+05 as 100000, and the largest finite
            // double as 1.7976931348623157e+308, which is why the expected strings look as they
            // do.
            std::snprintf(buf, sizeof buf, "%.17g", v.number);
            return buf;
        }
        case zv::JsonValue::kString: {
            std::string out = "\"";
            // The loop reads bytes as unsigned char so that bytes at or above 0x80 compare above
            // 0x7f instead of going negative. The test byte 0xff therefore renders as \xff.
            for (unsigned char c : v.string) {
                // Backslash and quote are hex-escaped as well, so the \" escape renders as \x22.
                // An expected string can then never confuse a string byte with the closing quote.
                if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
                    out.push_back(static_cast<char>(c));
                } else {
                    char buf[8];
                    // Eight bytes hold the backslash, the x, two hex digits and the terminator.
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
            }
            return out + "\"";
        }
        case zv::JsonValue::kArray: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.array.size(); ++i) {
                if (i) out += ",";
                out += render(v.array[i]);
            }
            return out + "]";
        }
        case zv::JsonValue::kObject: {
            std::string out = "{";
            bool first = true;
            // The expected strings depend on this order being bytewise sorted whatever the input
            // order. In KeysOrderedBytewise the empty key comes before "A", then "z", then the key
            // starting with byte 0xc3.
            for (const auto& [key, member] : v.object) {
                // Each key is wrapped in a string value so that keys go through exactly the same
                // escaping as string values.
                zv::JsonValue k;
                k.kind = zv::JsonValue::kString;
                k.string = key;
                if (!first) out += ",";
                out += render(k);
                out += ":";
                out += render(member);
                first = false;
            }
            return out + "}";
        }
    }
    // This line is reached only for a kind value outside the enumerators handled above.
    return "?kind";
}

// parse_document reads one value and refuses any non-blank byte after it, as the TwoRoots and
// ExtraClose cases show.
zv::JsonValue parse(const std::string& text) { return zv::JsonParser(text).parse_document(); }

// name becomes the gtest case name; rendered is the exact render() output that the parsed text
// must produce.
struct ValidCase {
    const char* name;
    std::string text;
    std::string rendered;
};

// offset and detail are the two variable parts of the exception message "invalid MTP-4 JSON at
// byte <offset>: <detail>".
struct InvalidCase {
    const char* name;
    std::string text;
    uint64_t offset;
    std::string detail;
};

// These overloads make gtest print only the case name. Some texts are hundreds of thousands of
// bytes long and would otherwise be dumped in full.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

// This wraps a single 0 in depth copies of open and close. For example, nested(3, "[", "]") gives
// [[[0]]], so each open string adds exactly one nesting level.
std::string nested(int depth, const std::string& open, const std::string& close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += "0";
    for (int i = 0; i < depth; ++i) out += close;
    return out;
}

}  // namespace

class JsonValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(JsonValid, ParsesToTheExpectedTree) {
    const ValidCase& c = GetParam();
    EXPECT_EQ(render(parse(c.text)), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, JsonValid,
    ::testing::Values(
        ValidCase{"EmptyArray", "[]", "[]"}, ValidCase{"EmptyObjectWithBlank", "{ }", "{}"},
        ValidCase{"TwoNumbers", "[ 1 , 2 ]", "[1,2]"},
        ValidCase{"AllWhitespaceKinds", " \t\r\n[\n1\t]\r\n ", "[1]"},
        ValidCase{"RepeatedKeyKeepsFirst", "{\"a\":1,\"a\":2}", "{\"a\":1}"},
        ValidCase{"RepeatedKeyFirstMayBeContainer", "{\"a\":[1],\"b\":0,\"a\":{}}", "{\"a\":[1],\"b\":0}"},
        ValidCase{"KeysOrderedBytewise", "{\"z\":1,\"\xc3\xa9\":2,\"A\":3,\"\":4}",
                  "{\"\":4,\"A\":3,\"z\":1,\"\\xc3\\xa9\":2}"},
        ValidCase{"Literals", "[true,false,null]", "[true,false,null]"},
        ValidCase{"LiteralsAsMembers", "{\"t\":true , \"n\" : null}", "{\"n\":null,\"t\":true}"},
        ValidCase{"Nested", "{\"b\":[1,[2,[3,{}]]],\"a\":{\"x\":\"y\"}}",
                  "{\"a\":{\"x\":\"y\"},\"b\":[1,[2,[3,{}]]]}"},
        ValidCase{"SimpleEscapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\x22\\x5c/\\x08\\x0c\\x0a\\x0d\\x09\""},
        ValidCase{"UnicodeEscapeBecomesQuestionMark", "\"a\\u00e9b\"", "\"a?b\""},
        // The four bytes after \u are not decoded, so neither a lone
        // surrogate nor non-hex bytes are refused.
        ValidCase{"LoneSurrogateEscape", "\"\\ud800\"", "\"?\""},
        ValidCase{"UnicodeEscapeNotHex", "\"\\uZZ\\\"x\"", "\"?x\""},
        ValidCase{"RawNewlineKept", "\"a\nb\"", "\"a\\x0ab\""},
        ValidCase{"RawControlAndHighBytesKept", "\"\x01\x7f\xff\xed\xa0\x80\"",
                  "\"\\x01\\x7f\\xff\\xed\\xa0\\x80\""},
        ValidCase{"NulByteInsideString", "\"a\0b\""s, "\"a\\x00b\""},
        ValidCase{"EmptyStringAndKey", "{\"\":\"\"}", "{\"\":\"\"}"},
        ValidCase{"PlusSign", "+1", "1"}, ValidCase{"LeadingPoint", ".5", "0.5"},
        ValidCase{"TrailingPoint", "1.", "1"},
        // Leading zeros are read as decimal digits.
        ValidCase{"LeadingZeros", "007", "7"}, ValidCase{"NegativeLeadingZeros", "-00.250", "-0.25"},
        ValidCase{"ExponentUpperCase", "1E+05", "100000"}, ValidCase{"ExponentNegative", "25e-1", "2.5"},
        ValidCase{"NegativeZero", "-0", "-0"}, ValidCase{"MinusPoint", "-.5", "-0.5"},
        ValidCase{"ZeroWithHugeExponent", "0e99999999999999999999", "0"},
        ValidCase{"CorrectlyRoundedTenth", "0.1", "0.10000000000000001"},
        // 2^53 + 1 lies halfway between two doubles: ties go to even.
        ValidCase{"HalfwayTiesToEven", "9007199254740993", "9007199254740992"},
        ValidCase{"JustAboveHalfway", "9007199254740993.0000000000000000001", "9007199254740994"},
        ValidCase{"LargestFinite", "1.7976931348623157e308", "1.7976931348623157e+308"},
        ValidCase{"SmallestSubnormal", "4.9406564584124654e-324", "4.9406564584124654e-324"},
        ValidCase{"UnderflowToZero", "1e-400", "0"}, ValidCase{"UnderflowToNegativeZero", "-1e-400", "-0"},
        ValidCase{"UnderflowLongFraction", "0." + std::string(400, '0') + "7", "0"},
        ValidCase{"UnderflowHugeNegativeExponent", "[1e-99999999999999999999]", "[0]"},
        ValidCase{"ManyDigits", "3." + std::string(800, '3'), "3.3333333333333335"},
        ValidCase{"DepthAtTheLimit", nested(zv::JsonParser::kMaxDepth, "[", "]"),
                  nested(zv::JsonParser::kMaxDepth, "[", "]")}),
    [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

class JsonInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(JsonInvalid, FailsAtTheExpectedByte) {
    const InvalidCase& c = GetParam();
    // FAIL() returns from the test body, so reaching it means nothing was thrown. An exception of
    // any other type escapes this catch, and gtest reports it as an error.
    try {
        parse(c.text);
        FAIL() << "parsed without error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid MTP-4 JSON at byte " + std::to_string(c.offset) + ": " + c.detail);
    }
}

// Offsets name the byte where reading stopped. "[1" fails at byte 2 because the array wants a
// separator there, and running out of input is reported at the text length. The deep cases fail at
// the first level too deep. For arrays that is byte kMaxDepth. For objects it is byte kMaxDepth *
// 5, because each {"k": is five bytes and one level. For the mixed case it is byte (kMaxDepth / 2)
// * 5, because each [{"": unit is five bytes and two levels.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonInvalid,
    ::testing::Values(
        // Truncated documents.
        InvalidCase{"Empty", "", 0, "unexpected end of input"},
        InvalidCase{"OnlyWhitespace", " \n\t\r ", 5, "unexpected end of input"},
        InvalidCase{"OpenArray", "[", 1, "unexpected end of input"},
        InvalidCase{"ArrayAfterComma", "[1, ", 4, "unexpected end of input"},
        InvalidCase{"ArrayWithoutClose", "[1", 2, "expected ','"},
        InvalidCase{"OpenObject", "{", 1, "expected '\"'"},
        InvalidCase{"ObjectAfterKey", "{\"a\"", 4, "expected ':'"},
        InvalidCase{"ObjectAfterColon", "{\"a\":", 5, "unexpected end of input"},
        InvalidCase{"ObjectWithoutClose", "{\"a\":1 ", 7, "expected ','"},
        InvalidCase{"ObjectAfterComma", "{\"a\":1,", 7, "expected '\"'"},
        InvalidCase{"UnterminatedString", "\"abc", 4, "unterminated string"},
        InvalidCase{"UnterminatedKey", "{\"ab", 4, "unterminated string"},
        InvalidCase{"UnterminatedEscape", "[\"abc\\", 6, "unterminated string escape"},
        InvalidCase{"ShortUnicodeEscape", "\"\\u12", 3, "short unicode escape"},
        InvalidCase{"ShortUnicodeEscapeThreeBytes", "[\"ab\\u123", 6, "short unicode escape"},
        // The four bytes after \u are stepped over even when one is the quote.
        InvalidCase{"UnicodeEscapeSwallowsQuote", "[\"\\u12\"]", 8, "unterminated string"},
        InvalidCase{"TruncatedLiteral", "tru", 0, "invalid literal"},
        // Separators and structure.
        InvalidCase{"TrailingCommaArray", "[1,2,]", 5, "expected a number"},
        InvalidCase{"TrailingCommaObject", "{\"a\":1,}", 7, "expected '\"'"},
        InvalidCase{"MissingComma", "[1 2]", 3, "expected ','"},
        InvalidCase{"MissingCommaObject", "{\"a\":1 \"b\":2}", 7, "expected ','"},
        InvalidCase{"LeadingComma", "[,1]", 1, "expected a number"},
        InvalidCase{"KeyNotString", "{1:2}", 1, "expected '\"'"},
        InvalidCase{"KeyFollowedByNumber", "{\"a\" 1}", 5, "expected ':'"},
        InvalidCase{"ObjectClosedByBracket", "{\"a\":1]", 6, "expected ','"},
        InvalidCase{"ArrayClosedByBrace", "[1}", 2, "expected ','"},
        InvalidCase{"TwoRoots", "true false", 5, "trailing characters"},
        InvalidCase{"ExtraClose", "[1]]", 3, "trailing characters"},
        InvalidCase{"LiteralFollowedByLetter", "nullx", 4, "trailing characters"},
        InvalidCase{"LiteralInArrayFollowedByLetter", "[truex]", 5, "expected ','"},
        InvalidCase{"HexLeavesRest", "[0x10]", 2, "expected ','"},
        InvalidCase{"HexAtRoot", "0x10", 1, "trailing characters"},
        InvalidCase{"BadLiteralInArray", "[nul]", 1, "invalid literal"},
        InvalidCase{"CapitalLiteral", "True", 0, "expected a number"},
        // Escapes.
        InvalidCase{"BadEscape", "\"\\x\"", 3, "invalid string escape"},
        InvalidCase{"EscapedCapitalU", "[\"ab\\U0041\"]", 6, "invalid string escape"},
        InvalidCase{"EscapedQuoteCharacter", "\"\\'\"", 3, "invalid string escape"},
        // Numbers.
        InvalidCase{"LoneMinus", "-", 1, "invalid number"},
        InvalidCase{"LonePoint", "[.]", 2, "invalid number"},
        InvalidCase{"ExponentWithoutDigits", "1e", 2, "invalid number"},
        InvalidCase{"ExponentSignWithoutDigits", "[1e+]", 4, "invalid number"},
        InvalidCase{"Overflow", "1e999", 5, "invalid number"},
        InvalidCase{"NegativeOverflow", "[-1.8e308]", 9, "invalid number"},
        InvalidCase{"OverflowHugeExponent", "1e99999999999999999999", 22, "invalid number"},
        InvalidCase{"OverflowManyDigits", std::string(400, '9'), 400, "invalid number"},
        InvalidCase{"ExponentOnly", "e5", 2, "invalid number"},
        InvalidCase{"DoubleSign", "+-1", 1, "invalid number"},
        InvalidCase{"MinusInfinity", "-Infinity", 1, "invalid number"},
        InvalidCase{"Infinity", "Infinity", 0, "expected a number"},
        InvalidCase{"NaN", "[NaN]", 1, "expected a number"},
        InvalidCase{"ClosingBracket", "]", 0, "expected a number"},
        // Bytes that are not whitespace.
        InvalidCase{"FormFeedBeforeValue", "\f1", 0, "expected a number"},
        InvalidCase{"VerticalTabBeforeValue", "\v1", 0, "expected a number"},
        InvalidCase{"ControlByteAsValue", "[1,\x01]", 3, "expected a number"},
        InvalidCase{"NulByteAsValue", "[1,\0]"s, 3, "expected a number"},
        InvalidCase{"FormFeedAfterValue", "[1]\f", 3, "trailing characters"},
        // Nesting beyond the limit is refused at the first bracket too deep.
        InvalidCase{"DepthOneBeyondLimit", nested(zv::JsonParser::kMaxDepth + 1, "[", "]"),
                    static_cast<uint64_t>(zv::JsonParser::kMaxDepth),
                    "nesting is deeper than 512 levels"},
        InvalidCase{"DeepArrays", std::string(100000, '['), static_cast<uint64_t>(zv::JsonParser::kMaxDepth),
                    "nesting is deeper than 512 levels"},
        InvalidCase{"DeepObjects", nested(100000, "{\"k\":", "}"),
                    static_cast<uint64_t>(zv::JsonParser::kMaxDepth) * 5, "nesting is deeper than 512 levels"},
        InvalidCase{"DeepMixed", nested(100000, "[{\"\":", "}]"),
                    static_cast<uint64_t>(zv::JsonParser::kMaxDepth / 2) * 5,
                    "nesting is deeper than 512 levels"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// The outer array is level 1, and each sibling nests kMaxDepth - 1 objects inside it, so each
// sibling touches the limit exactly. If closing a container did not lower the depth, the second
// sibling would already be refused.
TEST(JsonParser, DepthIsRestoredAfterEachContainer) {
    // Many sibling containers, each at the limit, never add up.
    std::string text = "[";
    for (int i = 0; i < 3; ++i) {
        if (i) text += ",";
        text += nested(zv::JsonParser::kMaxDepth - 1, "{\"a\":", "}");
    }
    text += "]";
    const zv::JsonValue v = parse(text);
    // Reaching this check means no exception was thrown; the size only confirms all three siblings
    // were kept.
    ASSERT_EQ(v.array.size(), 3u);
}

TEST(JsonParser, PartsOfTheParseCanBeCalledOnTheirOwn) {
    zv::JsonParser p("  {\"a\": [1]} , 7");
    // parse_object skips the two leading blanks itself. Afterwards the position is 12: two blanks
    // plus the ten bytes of {"a": [1]}, which puts it just past the closing brace.
    const zv::JsonValue obj = p.parse_object();
    EXPECT_EQ(render(obj), "{\"a\":[1]}");
    EXPECT_EQ(p.position(), 12u);
    // Position 12 is a blank before the comma, so expect steps over blanks before matching.
    // parse_value then does the same before the 7.
    p.expect(',');
    EXPECT_EQ(render(p.parse_value()), "7");
    try {
        zv::JsonParser q(" [");
        // The error names byte 1, the '[' that follows the skipped blank, not byte 0.
        q.parse_object();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid MTP-4 JSON at byte 1: expected '{'");
    }
    try {
        zv::JsonParser q("x");
        // A failed expect reports the byte it found in the way, here byte 0.
        q.expect('[');
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid MTP-4 JSON at byte 0: expected '['");
    }
}

TEST(JsonParser, NumbersIgnoreTheProcessLocale) {
    // A nullptr argument only queries the locale. The returned text can be overwritten by the next
    // setlocale call, so it is copied into saved before any switch.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // The locale names are tried in order; the first one the system accepts is used.
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    bool switched = false;
    for (const char* name : names) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            switched = true;
            break;
        }
    }
    // C conversions such as strtod honour the decimal point of LC_NUMERIC. Under a decimal-comma
    // locale, a reader built on them would stop at the '.' in 0.5.
    const zv::JsonValue v = parse("[0.5, 1.25e1]");
    // The locale is restored before any check runs, so no later test runs under the switched
    // locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(v.array.at(0).number, 0.5);
    EXPECT_EQ(v.array.at(1).number, 12.5);
    // The skip comes after the checks, so on systems without such a locale the parse is still
    // checked under the current locale.
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
}

// ---- accessors --------------------------------------------------------------

namespace {

// This runs f and requires a std::invalid_argument whose message matches exactly. Exceptions of
// other types propagate to gtest as errors.
template <class F>
void expect_invalid(F&& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// This builds a number record directly, so the tests can hand accessors values the parser never
// yields, such as infinities and NaN.
zv::JsonValue number(double v) {
    zv::JsonValue out;
    out.kind = zv::JsonValue::kNumber;
    out.number = v;
    return out;
}

}  // namespace

TEST(JsonAccessors, AtAndIndex) {
    const zv::JsonValue v = parse("{\"a\":[10,20],\"b\":{\"c\":null}}");
    EXPECT_EQ(v.at("a").index(1).number, 20.0);
    EXPECT_EQ(v.at("b").at("c").kind, zv::JsonValue::kNull);
    expect_invalid([&] { v.at("c"); }, "MTP-4 JSON is missing key 'c'");
    // Keys are matched case-sensitively: "A" is missing even though "a" exists.
    expect_invalid([&] { v.at("A"); }, "MTP-4 JSON is missing key 'A'");
    // A value that is not an object has no members.
    expect_invalid([&] { v.at("a").at("a"); }, "MTP-4 JSON is missing key 'a'");
    expect_invalid([&] { parse("\"a\"").at("a"); }, "MTP-4 JSON is missing key 'a'");
    expect_invalid([&] { v.at("a").index(2); }, "MTP-4 JSON array index is out of range");
    expect_invalid([&] { v.at("b").index(0); }, "MTP-4 JSON array index is out of range");
    // The largest size_t is still reported as out of range rather than wrapping to a valid index.
    expect_invalid([&] { v.at("a").index(static_cast<std::size_t>(-1)); }, "MTP-4 JSON array index is out of range");
    // The elements of a value that is not an array are none.
    EXPECT_TRUE(v.at("b").array.empty());
}

TEST(JsonAccessors, TypedReads) {
    const zv::JsonValue v = parse("[\"s\", 2.5, true, null, {}, [], \"\"]");
    EXPECT_EQ(zv::json_as_string(v.index(0)), "s");
    EXPECT_EQ(zv::json_as_string(v.index(6)), "");
    EXPECT_EQ(zv::json_as_number(v.index(1)), 2.5);
    EXPECT_TRUE(zv::json_as_bool(v.index(2)));
    EXPECT_FALSE(zv::json_as_bool(parse("false")));
    // Each loop takes every element of the wrong kind for that accessor. In the second loop the
    // empty string at index 6 is refused as a number just like "s".
    for (std::size_t i : {1u, 2u, 3u, 4u, 5u}) {
        expect_invalid([&] { zv::json_as_string(v.index(i)); }, "MTP-4 JSON value is not a string");
    }
    for (std::size_t i : {0u, 2u, 3u, 4u, 5u, 6u}) {
        expect_invalid([&] { zv::json_as_number(v.index(i)); }, "MTP-4 JSON value is not a finite number");
    }
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) {
        expect_invalid([&] { zv::json_as_bool(v.index(i)); }, "MTP-4 JSON value is not a boolean");
    }
    // A number is not accepted as a boolean, even the number 1.
    expect_invalid([&] { zv::json_as_bool(parse("1")); }, "MTP-4 JSON value is not a boolean");
    // The parser never makes these, but a number record may hold them.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        expect_invalid([&] { zv::json_as_number(number(bad)); }, "MTP-4 JSON value is not a finite number");
        expect_invalid([&] { zv::json_as_int(number(bad)); }, "MTP-4 JSON value is not a finite number");
    }
    // The largest finite double passes, so the check refuses only values that are not finite, not
    // large ones.
    EXPECT_EQ(zv::json_as_number(number(std::numeric_limits<double>::max())), std::numeric_limits<double>::max());
}

// When ok is false, json_as_int must throw the integer error and value is not used.
struct IntCase {
    const char* text;
    bool ok;
    int32_t value;
};

// Shown in test output instead of a byte dump.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class JsonAsInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(JsonAsInt, WholeNumbersInTheInt32Range) {
    const IntCase& c = GetParam();
    const zv::JsonValue v = parse(c.text);
    if (c.ok) {
        EXPECT_EQ(zv::json_as_int(v), c.value);
    } else {
        expect_invalid([&] { zv::json_as_int(v); }, "MTP-4 JSON value is not an integer");
    }
}

// -0 reads as 0, and 4e1 is accepted because only the value must be whole. 2147483648 and
// -2147483649 lie one past each end of the int32 range. 2147483647.5 and 1e-300 are in range but
// not whole.
INSTANTIATE_TEST_SUITE_P(Values, JsonAsInt,
                         ::testing::Values(IntCase{"3.0", true, 3}, IntCase{"-0", true, 0},
                                           IntCase{"-2147483648", true, std::numeric_limits<int32_t>::min()},
                                           IntCase{"2147483647", true, std::numeric_limits<int32_t>::max()},
                                           IntCase{"4e1", true, 40}, IntCase{"2.5", false, 0},
                                           IntCase{"-0.5", false, 0}, IntCase{"2147483648", false, 0},
                                           IntCase{"-2147483649", false, 0}, IntCase{"1e300", false, 0},
                                           IntCase{"2147483647.5", false, 0}, IntCase{"1e-300", false, 0}),
                         [](const ::testing::TestParamInfo<IntCase>& info) {
                             // "-0.5" reads as "minus0point5": test names take letters,
                             // digits and underscores only.
                             std::string name;
                             // Each character is copied, with '-', '.' and '+' spelled out;
                             // "1e-300" becomes "1eminus300".
                             for (const char* c = info.param.text; *c != '\0'; ++c) {
                                 if (*c == '-') {
                                     name += "minus";
                                 } else if (*c == '.') {
                                     name += "point";
                                 } else if (*c == '+') {
                                     name += "plus";
                                 } else {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

TEST(JsonAccessors, IntOfANonNumberNamesTheNumberRule) {
    // The kind check comes before the integer check. A string, even "3", gets the finite-number
    // message, not the integer one.
    expect_invalid([] { zv::json_as_int(parse("\"3\"")); }, "MTP-4 JSON value is not a finite number");
    expect_invalid([] { zv::json_as_int(parse("true")); }, "MTP-4 JSON value is not a finite number");
}

TEST(JsonAccessors, APotentialShapedDocumentReadsThroughTheAccessors) {
    const zv::JsonValue doc = parse(R"(["MtpPotential", {
        "pair_descriptor_pot": {
            "species_order": [14, 8],
            "params": [0.5, -1e-3, 2],
            "hypers": [1.25],
            "radial_basis": ["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1.5, "maxdist": 5.0}]
        },
        "mtp_basis": {"is_orth": true, "basis_functions": [[0, 0], [0, 0, 1, 1, 1, 1]]}
    }])");
    // The document is a two-element array: a tag string at index 0 and the potential's object at
    // index 1.
    const zv::JsonValue& root = doc.index(1);
    EXPECT_EQ(zv::json_as_string(doc.index(0)), "MtpPotential");
    const zv::JsonValue& pot = root.at("pair_descriptor_pot");
    std::vector<int32_t> species;
    for (const zv::JsonValue& v : pot.at("species_order").array) species.push_back(zv::json_as_int(v));
    EXPECT_EQ(species, (std::vector<int32_t>{14, 8}));
    std::vector<double> params;
    for (const zv::JsonValue& v : pot.at("params").array) params.push_back(zv::json_as_number(v));
    EXPECT_EQ(params, (std::vector<double>{0.5, -1e-3, 2.0}));
    EXPECT_EQ(zv::json_as_number(pot.at("hypers").index(0)), 1.25);
    const zv::JsonValue& rb = pot.at("radial_basis");
    EXPECT_EQ(zv::json_as_string(rb.index(0)), "RadialBasisChebyshev");
    EXPECT_EQ(zv::json_as_int(rb.index(1).at("basis_size")), 8);
    EXPECT_EQ(zv::json_as_number(rb.index(1).at("maxdist")), 5.0);
    const zv::JsonValue& basis = root.at("mtp_basis");
    EXPECT_TRUE(zv::json_as_bool(basis.at("is_orth")));
    ASSERT_EQ(basis.at("basis_functions").array.size(), 2u);
    EXPECT_EQ(zv::json_as_int(basis.at("basis_functions").index(1).index(5)), 1);
    // A key spelled differently from the stored one is not found; no name conversion takes place.
    expect_invalid([&] { root.at("PairDescriptorPot"); }, "MTP-4 JSON is missing key 'PairDescriptorPot'");
}

// ---- the checked document, read in place ------------------------------------

namespace {

// The first place where the in-place reading of a document differs from its
// tree, or "" when it reads the same everywhere.
std::string difference(const zv::JsonValue& v, const zv::JsonRef& r, const std::string& where = "root") {
    // Kinds are compared first, so every branch below can read the same kind from both sides.
    if (r.kind() != v.kind) return where + ": kind";
    switch (v.kind) {
        case zv::JsonValue::kNull:
            return "";
        case zv::JsonValue::kBoolean:
            return zv::json_as_bool(r) == v.boolean ? "" : where;
        case zv::JsonValue::kNumber: {
            // The sign bit is compared as well, because -0 == 0 holds for doubles and the
            // NegativeZero case would otherwise pass with a plain zero.
            const double got = r.scalar().number;
            return got == v.number && std::signbit(got) == std::signbit(v.number) ? "" : where;
        }
        case zv::JsonValue::kString:
            return zv::json_as_string(r) == v.string ? "" : where;
        case zv::JsonValue::kArray: {
            // The reported size and the count of elements the iterator yields are both checked,
            // since they could disagree.
            if (r.size() != v.array.size()) return where + ": size";
            std::size_t i = 0;
            for (const zv::JsonRef e : r) {
                const std::string d = difference(v.array[i], e, where + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
                ++i;
            }
            return i == v.array.size() ? "" : where + ": elements";
        }
        case zv::JsonValue::kObject:
            // Only the tree's keys are walked. The tree keeps the first of repeated keys, so r.at
            // must also return the first one, and it throws if a key is missing. Keys present only
            // in the in-place reading are not checked.
            for (const auto& [key, member] : v.object) {
                const std::string d = difference(member, r.at(key), where + "." + key);
                if (!d.empty()) return d;
            }
            return "";
    }
    return where + ": unknown kind";
}

}  // namespace

// This is the same valid case list, now read in place; any difference is reported by its path,
// such as root.b[1].
TEST_P(JsonValid, CheckedDocumentReadsInPlaceAsTheTree) {
    const ValidCase& c = GetParam();
    const zv::JsonDocument document(c.text);
    EXPECT_EQ(difference(parse(c.text), document.root()), "");
}

// The in-place checker must refuse each invalid text with the same byte and detail as the tree
// parser.
TEST_P(JsonInvalid, CheckedDocumentFailsAtTheSameByte) {
    const InvalidCase& c = GetParam();
    try {
        const zv::JsonDocument document(c.text);
        FAIL() << "checked without error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "invalid MTP-4 JSON at byte " + std::to_string(c.offset) + ": " + c.detail);
    }
}

TEST(JsonRef, AccessorsAnswerAsTheTreeDoes) {
    // The text puts brackets, braces and an escaped quote inside a string, repeats key "a", and
    // writes one key with an escaped slash. An in-place reader that skipped values by counting
    // brackets naively would go wrong here.
    const std::string text =
        R"( {"a": [10, [20, {"x": "]}\"["}], "s\u00e9"], "b": {"c": null}, "a": 5, "k\/ey": true, "h": {}} )";
    const zv::JsonDocument document(text);
    const zv::JsonRef v = document.root();
    EXPECT_EQ(difference(parse(text), v), "");
    // The first of repeated keys; brackets and quotes inside strings are stepped over.
    EXPECT_EQ(v.at("a").size(), 3u);
    EXPECT_EQ(zv::json_as_string(v.at("a").index(1).index(1).at("x")), "]}\"[");
    EXPECT_EQ(zv::json_as_string(v.at("a").index(2)), "s?");
    EXPECT_EQ(v.at("b").at("c").kind(), zv::JsonValue::kNull);
    // A key is matched by what it reads as, not by its escapes.
    EXPECT_TRUE(zv::json_as_bool(v.at("k/ey")));
    // Lookup compares decoded key text, so the escaped spelling itself is not a key.
    EXPECT_FALSE(v.find("k\\/ey").has_value());
    // find on an array finds nothing rather than throwing.
    EXPECT_FALSE(v.at("a").find("a").has_value());
    expect_invalid([&] { v.at("c"); }, "MTP-4 JSON is missing key 'c'");
    expect_invalid([&] { v.at("a").at("a"); }, "MTP-4 JSON is missing key 'a'");
    expect_invalid([&] { v.at("a").index(3); }, "MTP-4 JSON array index is out of range");
    expect_invalid([&] { v.at("b").index(0); }, "MTP-4 JSON array index is out of range");
    // The elements of a value that is not an array are none.
    EXPECT_EQ(v.at("b").size(), 0u);
    EXPECT_EQ(v.at("h").size(), 0u);
    // begin equals end, so iterating a value that is not an array yields nothing.
    EXPECT_FALSE(v.at("b").begin() != v.at("b").end());
    expect_invalid([&] { zv::json_as_number(v.at("b")); }, "MTP-4 JSON value is not a finite number");
    expect_invalid([&] { zv::json_as_string(v.at("a")); }, "MTP-4 JSON value is not a string");
    expect_invalid([&] { zv::json_as_bool(v.at("a").index(0)); }, "MTP-4 JSON value is not a boolean");
    // The string element gets the finite-number message from json_as_int, as it does in the tree.
    expect_invalid([&] { zv::json_as_int(v.at("a").index(2)); }, "MTP-4 JSON value is not a finite number");
    EXPECT_EQ(zv::json_as_int(v.at("a").index(0)), 10);
}
