// libFuzzer harness over the MTP-4 potential loader and compiler: any byte
// string must either load into a model whose graph the kernel can walk, or
// raise the loader's invalid-argument error or the compiler's "map::at";
// crashes, leaks, hangs, runaway memory and undefined behaviour are the
// findings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "mtp/mtp4_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zentravolix::NativeMtp4Model model;
    try {
        zentravolix::read_native_mtp4_model(model, std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    const auto& d = model.data;
    if (d.dropped.size() != d.composite_descriptors.size()) std::abort();
    if (d.nodes.size() != d.basic_moments.size() + d.composite_descriptors.size()) std::abort();
    for (int32_t k : d.outputs) {
        if (k < 0 || static_cast<std::size_t>(k) >= d.nodes.size()) std::abort();
    }
    for (std::size_t k = 0; k < d.nodes.size(); ++k) {
        for (const auto& t : d.nodes[k].linear_terms) {
            if (t.node < 0 || static_cast<std::size_t>(t.node) >= k) std::abort();
        }
        for (const auto& t : d.nodes[k].product_terms) {
            if (t.a < 0 || t.b < 0 || static_cast<std::size_t>(t.a) >= k || static_cast<std::size_t>(t.b) >= k) std::abort();
        }
    }
    return 0;
}
