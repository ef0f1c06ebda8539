// Vectors of float64 lanes, for loops that compute several independent
// values side by side. A loop keeps one lane per value, so every lane
// performs exactly the operations of the scalar loop, in its order, and the
// results are the same bits at any width. Four-lane bodies are compiled
// with target("avx2") and chosen at run time; the baseline uses two lanes
// (four-lane vectors split into SSE2 halves were found to be slower).
#pragma once

namespace zentravolix {

typedef double Lanes2 __attribute__((vector_size(16), aligned(8)));
typedef double Lanes4 __attribute__((vector_size(32), aligned(8)));
// The same lanes read or written in place in any array of doubles: one
// unaligned vector move, where a copy into a lane value may go through
// the stack.
typedef double Lanes2Any __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Lanes4Any __attribute__((vector_size(32), aligned(8), may_alias));

// Whether the processor runs the four-lane bodies; asked once.
inline bool have_four_lanes() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace zentravolix
