// Vectors of float64 lanes, for loops that compute several independent
// values side by side. A loop keeps one lane per value, so every lane
// performs exactly the operations of the scalar loop, in its order, and the
// results are the same bits at any width. Four-lane bodies are compiled
// with target("avx2") and chosen at run time; the baseline uses two lanes
// (four-lane vectors split into SSE2 halves were found to be slower).
#pragma once

#include <cstddef>

namespace zentravolix {

typedef double Lanes2 __attribute__((vector_size(16), aligned(8)));
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
// The same lanes read or written in place in any array of doubles: one
// unaligned vector move, where a copy into a lane value may go through
// the stack.
typedef double Lanes2Any __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Lanes4Any __attribute__((vector_size(32), aligned(8), may_alias));

// The in-place type of a lane value of `Bytes` bytes (one double, two or
// four lanes).
template <std::size_t Bytes>
struct LanesInPlace;
template <>
struct LanesInPlace<sizeof(double)> {
    using type = double;
};
template <>
struct LanesInPlace<sizeof(Lanes2)> {
    using type = Lanes2Any;
};
template <>
struct LanesInPlace<sizeof(Lanes4)> {
    using type = Lanes4Any;
};

// Lanes read from and written to any array of doubles, as single vector
// moves. By reference: a four-lane value returned from a function that is
// not compiled for AVX would change the calling convention.
template <class T>
[[gnu::always_inline]] inline void load_lanes(T& v, const double* from) {
    v = *reinterpret_cast<const typename LanesInPlace<sizeof(T)>::type*>(from);
}
template <class T>
[[gnu::always_inline]] inline void store_lanes(double* to, const T& v) {
    *reinterpret_cast<typename LanesInPlace<sizeof(T)>::type*>(to) = v;
}

// Whether the processor runs the four-lane bodies; asked once.
inline bool have_four_lanes() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace zentravolix
