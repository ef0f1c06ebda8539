#include "soap/power_spectrum.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/lanes.hpp"

namespace zentravolix {

namespace {

// Coefficient blocks with (lm, q) swapped, so the values of one lm for
// consecutive q lie side by side: block b, row lm holds c[b][q][lm] for q in
// order.
struct Transposed {
    const double* data;
    int64_t N;
    int64_t L2;
    const double* row(int64_t b, int64_t lm) const { return data + (b * L2 + lm) * N; }
};

// The features of one (a, l, p) against the q = q0 .. N-1 of a block: f_l
// times sum over m = +l .. -l of a[lm] b_q[lm], each sum in m order and the
// factor applied to the finished sum, as the scalar form does. Several q
// share vector lanes, one lane per q, each lane performing the scalar
// operations; the rest one at a time.
template <class Lanes>
[[gnu::always_inline]] inline void degree_products(const double* a, const Transposed& t, int64_t block, int64_t q0,
                                                   int64_t l, double factor, double* out) {
    constexpr int W = static_cast<int>(sizeof(Lanes) / sizeof(double));
    const int64_t begin = l * l;
    const int64_t end = begin + 2 * l + 1;
    const int64_t N = t.N;
    int64_t q = q0;
    for (; q + W <= N; q += W) {
        Lanes sum{};
        for (int64_t i = begin; i < end; ++i) {
            Lanes b;
            std::memcpy(&b, t.row(block, i) + q, sizeof b);
            sum += a[i] * b;
        }
        const Lanes value = factor * sum;
        std::memcpy(out + (q - q0), &value, sizeof value);
    }
    for (; q < N; ++q) {
        double sum = 0.0;
        for (int64_t i = begin; i < end; ++i) {
            sum += a[i] * t.row(block, i)[q];
        }
        out[q - q0] = factor * sum;
    }
}

// Features from which a row polls the control within it; narrower rows run
// a copy of the loops without the polls.
constexpr int64_t kPolledRow = int64_t{1} << 20;

template <class Lanes, bool Polled>
[[gnu::always_inline]] inline void spectrum_body(const SoapContext& context, const double* c, double* out,
                                                 double* scratch, double* transposed, const ComputeControl* control) {
    const SoapSizes& s = context.sizes;
    const int64_t S = s.n_species;
    const int64_t N = s.n_max;
    const int64_t L = s.L;
    const int64_t L2 = s.L2;
    const double* f = context.l_factors.data();
    const auto block = [&](int64_t b, int64_t p) { return c + (b * N + p) * L2; };
    const int64_t F = s.features;
    int64_t written = 0;
    const auto poll = [&] {
        if constexpr (Polled) {
            throw_if_cancelled(control);
        }
    };
    // Never writes past the F values the caller provides, even if the loops
    // and the count were ever to disagree.
    const auto run = [&](const double* a, const Transposed& t, int64_t b, int64_t q0, int64_t l) {
        const int64_t count = N - q0;
        if (count > F - written) {
            throw std::logic_error("internal SOAP feature layout mismatch");
        }
        degree_products<Lanes>(a, t, b, q0, l, f[l], out + written);
        written += count;
    };
    const auto transpose = [&](const double* blocks, int64_t count) {
        for (int64_t b = 0; b < count; ++b) {
            for (int64_t q = 0; q < N; ++q) {
                const double* src = blocks + (b * N + q) * L2;
                for (int64_t lm = 0; lm < L2; ++lm) {
                    transposed[(b * L2 + lm) * N + q] = src[lm];
                }
            }
        }
        return Transposed{transposed, N, L2};
    };
    switch (context.options->compression) {
        case 1: {
            const Transposed t = transpose(c, 1);
            for (int64_t l = 0; l < L; ++l) {
                poll();
                for (int64_t p = 0; p < N; ++p) {
                    run(block(0, p), t, 0, p, l);
                }
            }
            break;
        }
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
            const Transposed u = transpose(scratch, 1);
            for (int64_t sp = 0; sp < S; ++sp) {
                for (int64_t l = 0; l < L; ++l) {
                    poll();
                    for (int64_t p = 0; p < N; ++p) {
                        run(block(sp, p), u, 0, 0, l);
                    }
                }
            }
            break;
        }
        case 3: {
            const Transposed t = transpose(c, S);
            for (int64_t sp = 0; sp < S; ++sp) {
                for (int64_t l = 0; l < L; ++l) {
                    poll();
                    for (int64_t p = 0; p < N; ++p) {
                        run(block(sp, p), t, sp, p, l);
                    }
                }
            }
            break;
        }
        default: {
            const Transposed t = transpose(c, S);
            for (int64_t z1 = 0; z1 < S; ++z1) {
                for (int64_t z2 = z1; z2 < S; ++z2) {
                    for (int64_t l = 0; l < L; ++l) {
                        poll();
                        for (int64_t p = 0; p < N; ++p) {
                            run(block(z1, p), t, z2, z1 == z2 ? p : 0, l);
                        }
                    }
                }
            }
            break;
        }
    }
    if (written != F) {
        throw std::logic_error("internal SOAP feature layout mismatch");
    }
}

template <bool Polled>
__attribute__((target("avx2"))) void spectrum_avx2(const SoapContext& context, const double* c, double* out,
                                                   double* scratch, double* transposed,
                                                   const ComputeControl* control) {
    spectrum_body<Lanes4, Polled>(context, c, out, scratch, transposed, control);
}

template <bool Polled>
void spectrum_baseline(const SoapContext& context, const double* c, double* out, double* scratch,
                       double* transposed, const ComputeControl* control) {
    spectrum_body<Lanes2, Polled>(context, c, out, scratch, transposed, control);
}

}  // namespace

void soap_power_spectrum(const SoapContext& context, const double* c, double* out, double* scratch,
                         const ComputeControl* control) {
    // The transposed blocks: per thread, grown to the largest coefficient
    // vector this thread has seen (the sizes were checked with the options).
    thread_local std::vector<double> transposed;
    const auto size = static_cast<std::size_t>(context.sizes.coefficients);
    if (transposed.size() < size) {
        transposed.resize(size);
    }
    const bool polled = control != nullptr && context.sizes.features >= kPolledRow;
    const auto run = have_four_lanes() ? (polled ? spectrum_avx2<true> : spectrum_avx2<false>)
                                       : (polled ? spectrum_baseline<true> : spectrum_baseline<false>);
    run(context, c, out, scratch, transposed.data(), control);
}

}  // namespace zentravolix
