#!/usr/bin/env bash
# Builds the suite with AddressSanitizer + UndefinedBehaviorSanitizer and with ThreadSanitizer (one
# build each, Debug with optimisation) and runs every test in both; any sanitizer report fails.
# Usage: scripts/run_sanitizers.sh [address|thread]...   (default: both)
# Build folders: build-asan and build-tsan. The threaded end-to-end tests run the instrumented
# tool with -threads 4, so races in the voxel loops and the file workers are reported there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build >/dev/null
jobs="$(nproc 2>/dev/null || echo 2)"
[ "$jobs" -gt 4 ] && jobs=4
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
    *) echo "run_sanitizers: unknown sanitizer $kind (address or thread)" >&2; exit 2 ;;
  esac
  echo "run_sanitizers: $kind build in $dir"
  # No Python module: the interpreter is not instrumented, so it cannot load an instrumented one.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_SANITIZE="$kind" -DKIV_BUILD_BENCH=OFF -DKIV_PYTHON=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A report makes the process exit non-zero, so the test that ran it fails.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/scripts/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" </dev/null
done
