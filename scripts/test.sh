#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a plain build and a build
# with AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for variant in "" --sanitize; do
  echo "== build ${variant:-(plain)}"
  scripts/build.sh $variant
  dir=build
  [ -n "$variant" ] && dir=build-sanitize
  echo "== test ${variant:-(plain)}"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600
done
