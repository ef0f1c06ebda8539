#!/usr/bin/env bash
# Builds the libFuzzer harness of the MTP-4 JSON reader (clang 14) and, when
# asked, runs it:
#   fuzz/build_mtp4_json.sh            build into build/fuzz/mtp4_json_fuzz
#   fuzz/build_mtp4_json.sh run SECS   build, then fuzz for SECS seconds
# The corpus grows in build/fuzz/mtp4_json_corpus; crashes land in build/fuzz/.
set -euo pipefail
source "$(dirname "$0")/common.sh"
CXX=${CXX_FUZZ:-clang++-14}
mkdir -p "$OUT/mtp4_json_corpus"
"$CXX" "${FUZZ_FLAGS[@]}" -ffp-contract=off -fno-fast-math -Wall -Wextra -I"$ROOT" \
  "$ROOT/mtp/json.cpp" "$ROOT/fuzz/mtp4_json_fuzz.cpp" -o "$OUT/mtp4_json_fuzz"
# A few seeds so the fuzzer starts from the shapes a potential file has.
seed() { printf '%s' "$2" > "$OUT/mtp4_json_corpus/seed_$1"; }
seed object '{"a": [1, -2.5e-3, true, false, null], "b": {"c": "x\"\\\/\b\f\n\r\t\u00e9"}}'
seed pair '["MtpPotential", {"mtp_basis": {"is_orth": false, "basis_functions": [[0, 0], [0, 0, 1, 1, 1, 1]]}}]'
seed numbers '[+1, .5, 1., 007, 1E+05, -0, 1e-400, 0x10]'
if [ "${1:-}" = run ]; then
  secs=${2:-180}
  "$OUT/mtp4_json_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
    -dict="$ROOT/fuzz/mtp4_json.dict" -artifact_prefix="$OUT/" "$OUT/mtp4_json_corpus"
fi
