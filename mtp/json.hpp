// The small JSON reader behind MTP-4 potentials.
//
// It works on bytes: no character encoding is validated and string contents
// are kept byte for byte. Every parse error is one std::invalid_argument
// "invalid MTP-4 JSON at byte " + offset + ": " + detail; the typed accessors
// the loader uses raise their own fixed texts without a byte position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zentravolix {

// One node of a parsed document; a value owns its children. Only the field
// of its kind is meaningful, the others stay at their empty defaults.
struct JsonValue {
    enum Kind : int32_t { kNull = 0, kBoolean = 1, kNumber = 2, kString = 3, kArray = 4, kObject = 5 };

    int32_t kind = kNull;
    bool boolean = false;
    double number = 0.0;  // always finite; integers are not kept apart
    std::string string;
    std::vector<JsonValue> array;
    // Keys ordered bytewise; a repeated key keeps its first value.
    std::map<std::string, JsonValue> object;

    // The member `key` of an object; "MTP-4 JSON is missing key '<key>'"
    // when absent, also for a value that is not an object.
    const JsonValue& at(const std::string& key) const;
    // Element i of an array; "MTP-4 JSON array index is out of range".
    const JsonValue& index(std::size_t i) const;
};

const std::string& json_as_string(const JsonValue& value);
// A number whose magnitude is at most the largest finite double.
double json_as_number(const JsonValue& value);
// A whole number in the int32 range.
int32_t json_as_int(const JsonValue& value);
bool json_as_bool(const JsonValue& value);

// The state of one parse: the document text and the current byte offset.
// The text must outlive the parser.
class JsonParser {
public:
    // Containers nested deeper than this are refused through fail(), so a
    // hostile document cannot exhaust the stack.
    static constexpr int kMaxDepth = 512;

    explicit JsonParser(std::string_view text) : text_(text) {}

    // Whitespace, one value, whitespace, then the end of the text.
    JsonValue parse_document();
    // One value after optional whitespace.
    JsonValue parse_value();
    // An object starting at '{' (after optional whitespace).
    JsonValue parse_object();
    // Skips whitespace, then requires the byte c and steps over it.
    void expect(char c);
    // Raises the parse error for `detail` at the current position.
    [[noreturn]] void fail(const std::string& detail) const;

    uint64_t position() const { return pos_; }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_whitespace();
    JsonValue parse_array();
    JsonValue parse_literal(std::string_view word, JsonValue value);
    JsonValue parse_number();
    std::string parse_string();
    void enter_container();

    std::string_view text_;
    uint64_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace zentravolix
