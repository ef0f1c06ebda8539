#!/usr/bin/env bash
# Builds the libFuzzer harness of the MTP-4 potential loader (clang 14) and,
# when asked, runs it:
#   fuzz/build_mtp4_model.sh            build into build/fuzz/mtp4_model_fuzz
#   fuzz/build_mtp4_model.sh run SECS   build, then fuzz for SECS seconds
# The corpus grows in build/fuzz/mtp4_model_corpus; crashes land in build/fuzz/.
set -euo pipefail
source "$(dirname "$0")/common.sh"
CXX=${CXX_FUZZ:-clang++-14}
mkdir -p "$OUT/mtp4_model_corpus"
"$CXX" "${FUZZ_FLAGS[@]}" -fopenmp -ffp-contract=off -fno-fast-math -Wall -Wextra -I"$ROOT" \
  "$ROOT/mtp/json.cpp" "$ROOT/mtp/mtp4_quad.cpp" "$ROOT/mtp/mtp4_inner.cpp" "$ROOT/mtp/mtp4_model.cpp" "$ROOT/mtp/mtp4_compiler.cpp" \
  "${CORE_SOURCES[@]}" \
  "$ROOT/fuzz/mtp4_model_fuzz.cpp" -o "$OUT/mtp4_model_fuzz"
seed() { printf '%s' "$2" > "$OUT/mtp4_model_corpus/seed_$1"; }
seed cheb '{"PairDescriptorPot": {"species_order": [0], "params": [1, 2, 3, 4, 5, 6, 7, 8], "radial_basis": ["RadialBasisChebyshev", {"mindist": 1, "maxdist": 4, "basis_size": 2}]}, "mtp_basis": {"is_orth": true, "basis_functions": [[0, 0], [0, 2], [0, 0, 1, 1, 1, 1], [0, 0, 1, 0, 0, 1], [0, 0, 2, 2, 2, 2], [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1]]}}'
seed vdw '["P", {"pair_descriptor_pot": {"species_order": [0, 1], "params": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "hypers": [2], "radial_basis": ["RadialBasisVdw", {"mindist": 1, "maxdist": 4, "basis_size": 2}]}, "mtp_basis": {"is_orth": false, "basis_functions": [[0, 0], [1, 0, 1, 1, 1, 1]]}}]'
seed cinf '{"PairDescriptorPot": {"species_order": [0], "params": [1, 2, 3, 4, 5, 6], "radial_basis": ["RadialBasisCinf", {"mindist": 1, "maxdist": 4, "basis_size": 3}]}, "mtp_basis": {"is_orth": false, "basis_functions": [[0, 0], [0, 1]]}}'
if [ "${1:-}" = run ]; then
  secs=${2:-180}
  "$OUT/mtp4_model_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=20 -rss_limit_mb=1024 \
    -dict="$ROOT/fuzz/mtp4_json.dict" -artifact_prefix="$OUT/" "$OUT/mtp4_model_corpus"
fi
