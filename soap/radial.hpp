// Radial values of the two SOAP bases, and the per-thread caches that keep
// them keyed by the exact bit pattern of a distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "soap/context.hpp"

namespace zentravolix {

// Bound of one cache, in doubles (8 MiB): a cache that is full is emptied
// before the next entry goes in. Cached and fresh values are identical, so
// the bound changes memory only.
inline constexpr int64_t kSoapRadialCacheBudget = int64_t{1} << 20;

class RadialCache {
public:
    // Empties the cache when it was filled under another tag or with entries
    // of another width, then takes the new ones.
    void check(uint64_t tag, int64_t width);

    // The entry of `key`; on a miss a new slot is appended and fill(values)
    // writes its `width` doubles. The pointer stays valid until the next
    // lookup.
    template <class Fill>
    const double* lookup(uint64_t key, Fill&& fill) {
        std::size_t pos = probe(key);
        if (slots_[pos] >= 0) {
            return values_.data() + static_cast<std::size_t>(slots_[pos]) * static_cast<std::size_t>(width_);
        }
        if (count_ >= max_entries_) {
            clear_entries();
            pos = probe(key);
        } else if (2 * (count_ + 1) > slots_.size()) {
            grow();
            pos = probe(key);
        }
        const std::size_t slot = count_++;
        keys_[pos] = key;
        slots_[pos] = static_cast<int32_t>(slot);
        values_.resize((slot + 1) * static_cast<std::size_t>(width_));
        double* values = values_.data() + slot * static_cast<std::size_t>(width_);
        fill(values);
        return values;
    }

    std::size_t entries() const { return count_; }
    std::size_t max_entries() const { return max_entries_; }
    uint64_t tag() const { return tag_; }
    bool tagged() const { return tagged_; }

private:
    std::size_t probe(uint64_t key) const;
    void grow();
    void clear_entries();

    bool tagged_ = false;
    uint64_t tag_ = 0;
    int64_t width_ = 0;
    std::size_t max_entries_ = 0;
    std::size_t count_ = 0;
    std::vector<uint64_t> keys_;
    std::vector<int32_t> slots_;  // -1: empty
    std::vector<double> values_;
};

inline uint64_t double_bits(double x) {
    uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// R_k(r) = A_k exp(-(B_k r^2)) for k = l * n_max + n; `exps` holds one value
// per distinct B.
void soap_gto_values(const SoapContext& context, double r2, double* out, double* exps);

// g_l(r_i; rho) = exp(-a (rho^2 + r_i^2)) i_l(2 a rho r_i), row l, column i.
void soap_grid_table(const SoapContext& context, double rho, double* out);

// The same table for degrees 0 .. `l_max` (which may exceed the options'),
// row l at out + l * G.
void soap_grid_table_degrees(const SoapContext& context, double rho, int32_t l_max, double* out);

// One grid point: g_l for l = 0..l_max at `out[l * stride]`. Exposed for the
// unit tests of the Bessel evaluation.
void soap_grid_point(double a, double rho, double r, int32_t l_max, double* out, std::size_t stride);

}  // namespace zentravolix
