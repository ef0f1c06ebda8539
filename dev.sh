#!/usr/bin/env bash
# Set up a development environment on a fresh machine and run what is asked.
#   ./dev.sh example        build, install and run examples/quickstart.py
#   ./dev.sh test           build, install and run the whole test suite (C++ and Python),
#                           then both suites again under the address and undefined-behaviour sanitizers
#   ./dev.sh quick [ARGS]   incremental CMake build into build/quick, then pytest ARGS against it
#   ./dev.sh bench [ARGS]   build, install and run the benchmarks in bench/
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
VENV=${ZV_VENV:-$ROOT/.venv}
JOBS=${ZV_JOBS:-$(nproc)}
LOGS="$ROOT/build/logs"
STARTED=$SECONDS

# One line per step, with the minutes and seconds since the script started.
step() {
  local t=$((SECONDS - STARTED))
  printf 'dev.sh [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2
}

# Runs a command with its output in build/logs/NAME.log; shows the end of the
# log only when the command fails.
quietly() {
  local name=$1; shift
  mkdir -p "$LOGS"
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    tail -n 40 "$LOGS/$name.log" >&2
    echo "dev.sh: failed; the whole output is in build/logs/$name.log" >&2
    return 1
  fi
}

find_python() {
  local cand
  if command -v pyenv >/dev/null 2>&1; then
    for cand in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do
      [ -x "$cand" ] && { echo "$cand"; return 0; }
    done
  fi
  for cand in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13; do
    [ -x "$cand" ] && { echo "$cand"; return 0; }
  done
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    command -v python3.13; return 0
  fi
  return 1
}

need_apt() {
  # Debian packages the C++ side needs; installed only when missing.
  local missing=()
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  if [ ${#missing[@]} -gt 0 ]; then
    step "installing Debian packages: ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    quietly apt $sudo sh -c "apt-get update -q && apt-get install -y -q ${missing[*]}"
  fi
}

setup_venv() {
  local py
  if ! py=$(find_python); then
    echo "dev.sh: CPython 3.13 not found (looked for pyenv's 3.13 and python3.13 on PATH); install it first" >&2
    exit 1
  fi
  if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    step "creating the virtualenv $VENV with $py"
    rm -rf "$VENV"
    "$py" -m venv "$VENV"
  fi
  local stamp="$VENV/.requirements.sha"
  local want; want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    step "installing the build and test requirements (requirements-dev.txt)"
    quietly pip "$VENV/bin/python" -m pip install --upgrade pip
    quietly pip "$VENV/bin/python" -m pip install -r requirements-dev.txt
    echo "$want" > "$stamp"
  fi
  export PATH="$VENV/bin:$PATH"
}

install_package() {
  # Its own build folder: a plain `pip install .` builds in an isolated
  # environment into build/{wheel_tag}, and sharing that cache would make each
  # of the two rebuild from scratch after the other.
  step "building and installing the module (optimised build: some minutes the first time)"
  quietly install env CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV/bin/python" -m pip install --no-build-isolation --no-deps \
    --config-settings=build-dir="build/dev/{wheel_tag}" .
}

run_ctest() {
  local bdir="$ROOT/build/ctest"
  step "building the C++ tests"
  quietly ctest-build sh -c "cmake -S . -B '$bdir' -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=ON \
    -DZV_BUILD_MODULE=OFF && cmake --build '$bdir' -j $JOBS"
  step "running the C++ tests"
  run_ctest_in "$bdir" ctest
}

# CTest's summary line, or its whole output when a test fails.
run_ctest_in() {
  local bdir=$1 name=$2; shift 2
  quietly "$name" env "$@" ctest --test-dir "$bdir" --output-on-failure -j "$JOBS"
  grep -E 'tests passed|tests failed' "$LOGS/$name.log" >&2 || true
}

# The module and the C++ tests built with the address and undefined-behaviour
# sanitizers into their own folder, and both suites run under them. Python
# loads the sanitizer runtime first (then libstdc++, so that its exceptions
# are the runtime's); leaks of the interpreter are not reported. Any report
# ends the run with a failure. ZV_SANITIZED tells the tests that deliberately
# request petabytes, which the sanitizer's allocator cannot refuse, to skip.
run_sanitized() {
  local bdir="$ROOT/build/sanitize"
  # -O1 (a build type of its own, so the release -O3 is not added): builds in
  # half the time of -O3 and runs the suites no slower under the sanitizers.
  local flags="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  step "building the module and the C++ tests with the address and undefined-behaviour sanitizers"
  quietly sanitize-build cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZV_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$VENV/bin/python" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags"
  quietly sanitize-build cmake --build "$bdir" -j "$JOBS"
  step "running the C++ tests under the sanitizers"
  run_ctest_in "$bdir" sanitize-ctest UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  step "running the Python tests under the sanitizers"
  local runtime
  runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  ZV_SANITIZED=1 ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LD_PRELOAD="$runtime" PYTHONPATH="$bdir${PYTHONPATH:+:$PYTHONPATH}" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  example)
    need_apt; setup_venv; install_package
    step "running examples/quickstart.py"
    "$VENV/bin/python" examples/quickstart.py "$@"
    ;;
  test)
    need_apt; setup_venv; install_package
    run_ctest
    step "running the Python tests"
    "$VENV/bin/python" -m pytest -q "$@"
    run_sanitized "$@"
    step "done: every suite passed"
    ;;
  quick)
    need_apt; setup_venv
    bdir="$ROOT/build/quick"
    cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
    cmake --build "$bdir" -j "$JOBS"
    (cd "$bdir" && ctest --output-on-failure -j "$JOBS" >/dev/null) || (cd "$bdir" && ctest --output-on-failure -j "$JOBS")
    PYTHONPATH="$bdir${PYTHONPATH:+:$PYTHONPATH}" "$VENV/bin/python" -m pytest -q "$@"
    ;;
  bench)
    need_apt; setup_venv; install_package
    "$VENV/bin/python" -m pip install -q matscipy || true
    for b in bench/bench_*.py; do "$VENV/bin/python" "$b" "$@"; done
    ;;
  *)
    echo "usage: ./dev.sh {example|test|quick|bench} [args]" >&2; exit 2
    ;;
esac
