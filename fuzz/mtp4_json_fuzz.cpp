// libFuzzer harness over the MTP-4 JSON reader: any byte string must either
// parse into a tree of finite numbers or raise the reader's invalid-argument
// error, and the checked document read in place must agree with the tree
// (the same error, or the same values); crashes, leaks, hangs and undefined
// behaviour are the findings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mtp/json.hpp"

namespace {

using zentravolix::JsonRef;
using zentravolix::JsonValue;

void walk(const JsonValue& v, int depth) {
    if (depth > zentravolix::JsonParser::kMaxDepth + 1) std::abort();
    switch (v.kind) {
        case JsonValue::kNumber:
            if (!std::isfinite(v.number)) std::abort();
            try {
                (void)zentravolix::json_as_int(v);
            } catch (const std::invalid_argument&) {
            }
            break;
        case JsonValue::kString:
            (void)zentravolix::json_as_string(v);
            break;
        case JsonValue::kBoolean:
            (void)zentravolix::json_as_bool(v);
            break;
        case JsonValue::kArray:
            for (const JsonValue& e : v.array) walk(e, depth + 1);
            break;
        case JsonValue::kObject:
            for (const auto& [key, member] : v.object) {
                if (&v.at(key) != &member) std::abort();
                walk(member, depth + 1);
            }
            break;
        case JsonValue::kNull:
            break;
        default:
            std::abort();
    }
}

// The in-place reading of `r` gives what the tree holds in `v`.
void compare(const JsonValue& v, const JsonRef& r) {
    if (r.kind() != v.kind) std::abort();
    switch (v.kind) {
        case JsonValue::kNumber: {
            const double got = r.scalar().number;
            if (std::memcmp(&got, &v.number, sizeof got) != 0) std::abort();
            break;
        }
        case JsonValue::kString:
            if (zentravolix::json_as_string(r) != v.string) std::abort();
            break;
        case JsonValue::kBoolean:
            if (zentravolix::json_as_bool(r) != v.boolean) std::abort();
            break;
        case JsonValue::kArray: {
            if (r.size() != v.array.size()) std::abort();
            std::size_t i = 0;
            for (const JsonRef e : r) compare(v.array[i++], e);
            break;
        }
        case JsonValue::kObject:
            for (const auto& [key, member] : v.object) compare(member, r.at(key));
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string tree_error;
    JsonValue root;
    try {
        root = zentravolix::JsonParser(text).parse_document();
        walk(root, 0);
        const JsonValue copy = root;  // copies and destroys the whole tree once more
        (void)copy;
    } catch (const std::invalid_argument& e) {
        // Only the parse error leaves the walk, and it never names a byte
        // beyond the end of the text.
        const std::string_view message(e.what());
        constexpr std::string_view prefix = "invalid MTP-4 JSON at byte ";
        if (message.substr(0, prefix.size()) != prefix) std::abort();
        const unsigned long long at = std::strtoull(std::string(message.substr(prefix.size())).c_str(), nullptr, 10);
        if (at > size) std::abort();
        tree_error = e.what();
    }
    std::string document_error;
    try {
        const zentravolix::JsonDocument document(text);
        if (tree_error.empty()) compare(root, document.root());
    } catch (const std::invalid_argument& e) {
        document_error = e.what();
    }
    if (document_error != tree_error) std::abort();
    return 0;
}
