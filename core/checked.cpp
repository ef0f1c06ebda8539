/*
 * Formats the figures of a size refusal and works out the memory budget that storage is checked
 * against. size_text prints whole numbers below a million exactly and every other value in
 * two-digit scientific form with a short exponent; too_large_message builds the refusal text from
 * a HeldKind, its count and the caller's detail, and throw_too_large raises it as a TooLargeError.
 * memory_budget gives the test override when one is set; otherwise it gives physical memory and
 * swap, asked of the system once, lowered by the address-space and data limits read at each call.
 */
#include "core/checked.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zentravolix {

namespace {

// The budget set for tests. set_memory_budget stores negatives as 0, and 0 means no override, so
// only a positive value replaces the system's figure.
std::atomic<int64_t> budget_override{0};

}  // namespace

// At most 255 bytes are copied and the text is always terminated, so a longer message is cut
// short; no allocation is made, which keeps the constructor noexcept.
TooLargeError::TooLargeError(std::string_view message) noexcept {
    const std::size_t n = std::min(message.size(), sizeof(message_) - 1);
    std::memcpy(message_, message.data(), n);
    message_[n] = '\0';
}

std::string size_text(long double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return "inf";
    }
    char text[64];
    // Example: 3.0 prints "3"; 2.5, -1 or 4.2e15 fall through to the scientific form.
    if (value >= 0.0L && value < 1e6L && value == std::floor(value)) {
        std::snprintf(text, sizeof(text), "%.0Lf", value);
        return text;
    }
    // "4.2e+15" becomes "4.2e15", "4.2e-05" "4.2e-5".
    std::snprintf(text, sizeof(text), "%.1Le", value);
    std::string out(text);
    const std::size_t e = out.find('e');
    if (e == std::string::npos) {
        return out;
    }
    // Example: "4.2e+15" gives "15" and "4.2e15"; "4.2e-05" gives "-" and "5", so "4.2e-5"; an
    // all-zero exponent as in "1.0e+00" becomes "0", giving "1.0e0".
    std::string exponent = out.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        exponent.erase(0, 1);
    }
    const std::size_t digit = exponent.find_first_not_of('0');
    exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
    return out.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

std::string limit_detail(long double limit, std::string_view unit) {
    return ", limit " + size_text(limit) + " " + std::string(unit);
}

std::string memory_limit_detail() { return limit_detail(static_cast<long double>(memory_budget()), "bytes"); }

std::string value_text(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

std::string input_detail(std::string_view name, double value) {
    return ", for " + std::string(name) + " " + value_text(value);
}

std::string too_large_message(const HeldKind& kind, long double count, std::string_view detail, bool at_least) {
    // A count that came out infinite (or NaN, from an infinite part of it)
    // overflowed while it was worked out from doubles: a cut-off of 1e308
    // over a cell height, say. It is beyond the largest double, and that is
    // the figure given, as a lower bound.
    if (!std::isfinite(count)) {
        count = static_cast<long double>(std::numeric_limits<double>::max());
        at_least = true;
    }
    std::string out(kind.what);
    out += " too large to hold: ";
    if (at_least) {
        out += "at least ";
    }
    out += size_text(count);
    out += " ";
    out += kind.unit;
    // A unit_bytes of 0 marks a kind that is not memory, so no byte figure is printed.
    if (kind.unit_bytes > 0.0) {
        out += ", " + size_text(count * static_cast<long double>(kind.unit_bytes)) + " bytes";
    }
    out += detail;
    return out;
}

void throw_too_large(const HeldKind& kind, long double count, std::string_view detail, bool at_least) {
    throw TooLargeError(too_large_message(kind, count, detail, at_least));
}

void set_memory_budget(int64_t bytes) { budget_override.store(std::max<int64_t>(bytes, 0)); }

namespace {

// Physical memory and swap, asked once; 0 until then.
std::atomic<double> system_memory{0.0};

// A failing sysinfo gives infinity, so only the resource limits can then lower the budget; since
// infinity is not 0, it is stored and the system is not asked again.
double ask_system_memory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return std::numeric_limits<double>::infinity();
    }
    return (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
           static_cast<double>(info.mem_unit);
}

}  // namespace

double memory_budget() {
    const int64_t forced = budget_override.load(std::memory_order_relaxed);
    if (forced > 0) {
        return static_cast<double>(forced);
    }
    double budget = system_memory.load(std::memory_order_relaxed);
    if (budget == 0.0) {
        budget = ask_system_memory();  // the same answer whichever thread asks first
        system_memory.store(budget, std::memory_order_relaxed);
    }
    // Only the soft limit (rlim_cur) counts, and a failing getrlimit or an unlimited one leaves
    // the budget as it is. Example: 16 GiB of memory and swap with a 4 GiB RLIMIT_AS gives 4 GiB.
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            budget = std::min(budget, static_cast<double>(limit.rlim_cur));
        }
    }
    return budget;
}

// A test budget makes every size take the full comparison, so a budget of a few bytes refuses even
// small storage.
bool surely_held(long double bytes) noexcept {
    constexpr long double kSurelyHeldBytes = 64.0L * 1024 * 1024;
    return bytes <= kSurelyHeldBytes && budget_override.load(std::memory_order_relaxed) == 0;
}

// The bytes are worked out in long double, so counts beyond 64 bits do not wrap. A kind with
// unit_bytes 0 always fits: 0 bytes is surely held without an override and is at most any
// override.
bool fits_memory(const HeldKind& kind, long double count) {
    const long double bytes = count * static_cast<long double>(kind.unit_bytes);
    return surely_held(bytes) || bytes <= static_cast<long double>(memory_budget());
}

}  // namespace zentravolix
