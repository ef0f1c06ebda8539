# Set-up shared by the fuzz build scripts, sourced after `set -euo pipefail`:
# the repository root becomes the working directory, ROOT and OUT (build/fuzz,
# created) are set, and FUZZ_FLAGS holds the compiler flags every harness is
# built with (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# any undefined behaviour fatal). Each script adds its own flags and sources.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT"
FUZZ_FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
# Every source of core/ (it holds no binding): a harness links the whole of it,
# so that a file core gains never breaks the build of a harness.
CORE_SOURCES=(core/*.cpp)
