// libFuzzer harness over the MTP-4 JSON reader: any byte string must either
// parse into a tree of finite numbers or raise the reader's invalid-argument
// error; crashes, leaks, hangs and undefined behaviour are the findings.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mtp/json.hpp"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const JsonValue root = zentravolix::JsonParser(text).parse_document();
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
    }
    return 0;
}
