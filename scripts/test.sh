#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest:
# the whole suite in a Release build, then the concurrency suites again under
# ThreadSanitizer, then the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Each phase's time is printed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
jobs="$(nproc 2>/dev/null || echo 2)"

phase_start=$SECONDS
phase() {
  echo "== $1: $((SECONDS - phase_start)) s (total $SECONDS s)"
  phase_start=$SECONDS
}

./scripts/build.sh build
phase "build Release"
(cd build && ctest --output-on-failure -j "$jobs")
phase "test Release"

./scripts/build.sh build-tsan -DCORVANE_TSAN=ON -DCORVANE_BUILD_BENCH=OFF
phase "build TSan"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd build-tsan && ctest --output-on-failure -j "$jobs" -L concurrency)
phase "test TSan"

./scripts/build.sh build-asan -DCORVANE_ASAN=ON -DCORVANE_BUILD_BENCH=OFF
phase "build ASan"
# The tool tests preload libfaketime ahead of the sanitizer runtime.
export ASAN_OPTIONS="verify_asan_link_order=0" UBSAN_OPTIONS="print_stacktrace=1"
(cd build-asan && ctest --output-on-failure -j "$jobs")
phase "test ASan"
