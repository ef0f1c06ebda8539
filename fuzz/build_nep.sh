#!/usr/bin/env bash
# Builds the libFuzzer target of the NEP model reader and writes its seed
# corpus from the test suite's model-file writer.
#   fuzz/build_nep.sh              build into build/fuzz/ and write the seeds
#   fuzz/build_nep.sh run SECONDS  build, then fuzz for SECONDS (default 60)
set -euo pipefail
source "$(dirname "$0")/common.sh"
CXX=${CXX:-clang++-14}
PY=${ZV_VENV:-$ROOT/.venv}/bin/python
mkdir -p "$OUT/nep_corpus" "$OUT/nep_findings"

"$CXX" "${FUZZ_FLAGS[@]}" -fopenmp -I"$ROOT" \
  fuzz/nep_reader_fuzz.cpp nep/model_reader.cpp nep/descriptor.cpp \
  "${CORE_SOURCES[@]}" \
  -o "$OUT/nep_reader_fuzz"

"$PY" - "$OUT/nep_corpus" <<'PYEOF'
import pathlib, sys
sys.path.insert(0, "tests")
from nep_reference import seed_corpus
out = pathlib.Path(sys.argv[1])
for name, text, _ in seed_corpus():
    (out / f"{name}.txt").write_text(text)
PYEOF
echo "built $OUT/nep_reader_fuzz; seeds in $OUT/nep_corpus"

if [ "${1:-}" = "run" ]; then
  seconds=${2:-60}
  "$OUT/nep_reader_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$OUT/nep_findings/" -print_final_stats=1 "$OUT/nep_corpus"
fi
