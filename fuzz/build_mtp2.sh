#!/usr/bin/env bash
# Builds the libFuzzer harness of the MTP-2 reader and, with a run time in
# seconds as argument, runs it on a seed corpus:
#   fuzz/build_mtp2.sh          build build/fuzz/mtp2_reader_fuzz
#   fuzz/build_mtp2.sh 180      build, then fuzz for 180 seconds
set -euo pipefail
source "$(dirname "$0")/common.sh"
mkdir -p "$OUT/corpus_mtp2"
CXX=${CXX:-clang++-14}
# The reader hands JSON files to the MTP-4 loader, so its sources link in too.
SOURCES=(fuzz/mtp2_reader_fuzz.cpp mtp/mtp2_reader.cpp mtp/mtp2_kernel.cpp mtp/mtp4_*.cpp mtp/json.cpp
         "${CORE_SOURCES[@]}")
"$CXX" "${FUZZ_FLAGS[@]}" -fopenmp -Wall -Wextra -I. "${SOURCES[@]}" -o "$OUT/mtp2_reader_fuzz"

# Seeds: a one-species potential and a two-species one with products.
cat > "$OUT/corpus_mtp2/one_species.mtp" <<'POT'
MTP
version = 1.1.0
potential_name = example
species_count = 1
potential_tag = 
radial_basis_type = RBChebyshev
    min_dist = 2.0
    max_dist = 5.0
    radial_basis_size = 2
    radial_funcs_count = 1
    radial_coeffs
        0-0
            {0.5, -0.25}
alpha_moments_count = 2
alpha_index_basic_count = 2
alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}
alpha_index_times_count = 0
alpha_index_times = {}
alpha_scalar_moments = 1
alpha_moment_mapping = {0}
POT
cat > "$OUT/corpus_mtp2/two_species.mtp" <<'POT'
MTP
version = 1.1.0
potential_name = pair
scaling = 2.0
species_count = 2
radial_basis_type = RBChebyshev_repuls
    scaling = 0.5
    min_dist = 1.0
    max_dist = 3.0
    radial_basis_size = 3
    radial_funcs_count = 2
    radial_coeffs
        0-0
            {0.5, -0.25, 0.1}
            {0.2, 0.3, -0.4}
        0-1
            {1.5, -0.25, 0.1}
            {0.2, 1.3, -0.4}
        1-0
            {0.5, -1.25, 0.1}
            {0.2, 0.3, -1.4}
        1-1
            {0.5, -0.25, 1.1}
            {1.2, 0.3, -0.4}
alpha_moments_count = 6
alpha_index_basic_count = 4
alpha_index_basic = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}}
alpha_index_times_count = 4
alpha_index_times = {{1, 1, 1, 4}, {2, 2, 1, 4}, {3, 3, 1, 4}, {0, 4, 2, 5}}
alpha_scalar_moments = 3
alpha_moment_mapping = {0, 4, 5}
POT

if [ $# -ge 1 ]; then
  "$OUT/mtp2_reader_fuzz" -max_total_time="$1" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
    "$OUT/corpus_mtp2" 2>&1 | tail -n 20
fi
