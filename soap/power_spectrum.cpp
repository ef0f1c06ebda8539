#include "soap/power_spectrum.hpp"

#include <stdexcept>

namespace zentravolix {

namespace {

// f_l * sum over m = +l .. -l of a[lm] b[lm], the factor applied to the
// finished sum.
inline double degree_product(const double* a, const double* b, int64_t l, double factor) {
    double sum = 0.0;
    const int64_t begin = l * l;
    const int64_t end = begin + 2 * l + 1;
    for (int64_t i = begin; i < end; ++i) {
        sum += a[i] * b[i];
    }
    return factor * sum;
}

}  // namespace

void soap_power_spectrum(const SoapContext& context, const double* c, double* out, double* scratch) {
    const SoapSizes& s = context.sizes;
    const int64_t S = s.n_species;
    const int64_t N = s.n_max;
    const int64_t L = s.L;
    const int64_t L2 = s.L2;
    const double* f = context.l_factors.data();
    const auto block = [&](int64_t b, int64_t p) { return c + (b * N + p) * L2; };
    const int64_t F = s.features;
    int64_t written = 0;
    // Never writes past the F values the caller provides, even if the loops
    // and the count were ever to disagree.
    const auto emit = [&](double value) {
        if (written >= F) {
            throw std::logic_error("internal SOAP feature layout mismatch");
        }
        out[written++] = value;
    };
    switch (context.options->compression) {
        case 1:
            for (int64_t l = 0; l < L; ++l) {
                for (int64_t p = 0; p < N; ++p) {
                    for (int64_t q = p; q < N; ++q) {
                        emit(degree_product(block(0, p), block(0, q), l, f[l]));
                    }
                }
            }
            break;
        case 2: {
            // u[p][lm] = sum over species of c[s][p][lm], species in order.
            const int64_t count = N * L2;
            for (int64_t i = 0; i < count; ++i) {
                scratch[i] = 0.0;
            }
            for (int64_t sp = 0; sp < S; ++sp) {
                const double* cs = block(sp, 0);
                for (int64_t i = 0; i < count; ++i) {
                    scratch[i] += cs[i];
                }
            }
            for (int64_t sp = 0; sp < S; ++sp) {
                for (int64_t l = 0; l < L; ++l) {
                    for (int64_t p = 0; p < N; ++p) {
                        for (int64_t q = 0; q < N; ++q) {
                            emit(degree_product(block(sp, p), scratch + q * L2, l, f[l]));
                        }
                    }
                }
            }
            break;
        }
        case 3:
            for (int64_t sp = 0; sp < S; ++sp) {
                for (int64_t l = 0; l < L; ++l) {
                    for (int64_t p = 0; p < N; ++p) {
                        for (int64_t q = p; q < N; ++q) {
                            emit(degree_product(block(sp, p), block(sp, q), l, f[l]));
                        }
                    }
                }
            }
            break;
        default:
            for (int64_t z1 = 0; z1 < S; ++z1) {
                for (int64_t z2 = z1; z2 < S; ++z2) {
                    for (int64_t l = 0; l < L; ++l) {
                        for (int64_t p = 0; p < N; ++p) {
                            for (int64_t q = (z1 == z2 ? p : 0); q < N; ++q) {
                                emit(degree_product(block(z1, p), block(z2, q), l, f[l]));
                            }
                        }
                    }
                }
            }
            break;
    }
    if (written != F) {
        throw std::logic_error("internal SOAP feature layout mismatch");
    }
}

}  // namespace zentravolix
