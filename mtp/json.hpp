// The small JSON reader behind MTP-4 potentials.
//
// It works on bytes: no character encoding is validated and string contents
// are kept byte for byte. Every parse error is one std::invalid_argument
// "invalid MTP-4 JSON at byte " + offset + ": " + detail; the typed accessors
// the loader uses raise their own fixed texts without a byte position.
//
// Two forms of a parsed document: JsonValue, a tree that owns its values,
// and JsonDocument with JsonRef, which checks the document exactly as the
// tree's parse does and then reads values where they stand in the text. A
// tree node takes about a hundred bytes whatever it holds, so a tree is many
// times the size of its text; the loader uses the second form, which builds
// nothing and costs the text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

    // A parse starting at byte `position` of `text`.
    explicit JsonParser(std::string_view text, uint64_t position = 0) : text_(text), pos_(position) {}

    // Whitespace, one value, whitespace, then the end of the text.
    JsonValue parse_document();
    // What parse_document checks, with the same errors at the same offsets,
    // without building the tree.
    void check_document();
    // One value after optional whitespace.
    JsonValue parse_value();
    // Steps over one value after optional whitespace, checking it as
    // parse_value does, without building it.
    void skip_value();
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
    // With Build false nothing is kept: containers come back empty and
    // strings are checked, not copied.
    template <bool Build>
    JsonValue value();
    template <bool Build>
    JsonValue array();
    template <bool Build>
    JsonValue object();
    JsonValue parse_literal(std::string_view word, JsonValue value);
    JsonValue parse_number();
    // A string from its opening quote; its bytes go to `out` unless null.
    void scan_string(std::string* out);
    void enter_container();

    std::string_view text_;
    uint64_t pos_ = 0;
    int depth_ = 0;
};

// A value inside a document that JsonDocument has checked, read where it
// stands in the text: member lookups and element walks step over the values
// in between, and a number or string is converted when it is asked for. Its
// accessors give what JsonValue's give for the same document, with the same
// messages. The text must outlive it.
class JsonRef {
public:
    int32_t kind() const;
    // The first member named `key` of an object; "MTP-4 JSON is missing key
    // '<key>'" when absent, also for a value that is not an object.
    JsonRef at(const std::string& key) const;
    // The first member named `key` of an object, if there is one.
    std::optional<JsonRef> find(const std::string& key) const;
    // Element i of an array; "MTP-4 JSON array index is out of range".
    JsonRef index(std::size_t i) const;
    // The number of elements of an array; 0 for a value of another kind.
    std::size_t size() const;
    // The value itself for a null, boolean, number or string; a container
    // comes back with its kind alone.
    JsonValue scalar() const;

    // The elements of an array in document order; a value of another kind
    // has none.
    class Iterator {
    public:
        JsonRef operator*() const { return JsonRef(text_, pos_); }
        Iterator& operator++();
        bool operator!=(const Iterator& other) const { return pos_ != other.pos_; }

    private:
        friend class JsonRef;
        Iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}
        std::string_view text_;
        std::size_t pos_;  // the element's first byte; npos past the last
    };
    Iterator begin() const;
    Iterator end() const { return Iterator(text_, std::string_view::npos); }

private:
    friend class JsonDocument;
    JsonRef(std::string_view text, std::size_t offset) : text_(text), offset_(offset) {}

    std::string_view text_;
    std::size_t offset_;  // the value's first byte
};

// A checked document: the constructor raises the parse error that
// JsonParser::parse_document would raise for the text, at the same offset.
class JsonDocument {
public:
    explicit JsonDocument(std::string_view text);
    JsonRef root() const { return JsonRef(text_, root_); }

private:
    std::string_view text_;
    std::size_t root_ = 0;
};

std::string json_as_string(const JsonRef& value);
double json_as_number(const JsonRef& value);
int32_t json_as_int(const JsonRef& value);
bool json_as_bool(const JsonRef& value);

}  // namespace zentravolix
