// How the passes of one structure's neighbour search share their items out
// among the threads. Apart from the passes because the cell geometry (which
// measures the atoms) and the image grid (which lists and sorts the images)
// cut their work the same way as the search does.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/control.hpp"
#include "core/parallel.hpp"

namespace zentravolix::neighbor_detail {

// Runs body(chunk) for chunks 0 .. n-1: on the calling thread for a single
// chunk, else in a region. A cancel of `control` is seen before each chunk
// and ends the search with CancelledError.
template <class Body>
void run_chunks(int64_t n, int32_t num_threads, const ComputeControl* control, Body&& body) {
    if (n == 1) {
        throw_if_cancelled(control);
        body(0);
        return;
    }
    parallel_for_static(n, num_threads, control, RegionOptions{.dynamic = true},
                        [&](int64_t chunk, int, int) { body(chunk); });
}

// Chunks of about `per_chunk` items each for `items` items: one for a single
// thread, otherwise at least one and at most `per_thread` a thread.
inline int64_t chunk_count(int64_t items, int64_t per_chunk, int32_t num_threads, int64_t per_thread = 1) {
    return num_threads == 1 ? 1
                            : std::clamp<int64_t>(items / per_chunk, 1, per_thread * resolve_thread_count(num_threads));
}

}  // namespace zentravolix::neighbor_detail
