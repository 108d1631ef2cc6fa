#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang 14 in build-fuzz/, then runs each for a
# bounded time over a copy of its seed corpus. Usage: scripts/fuzz.sh [SECONDS] (each; 60)
# Fails when a target crashes, leaks, hangs or breaks one of its checks; the input that did
# it is left in build-fuzz/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup.sh
packages=(clang-14 libclang-rt-14-dev llvm-14)  # compiler, libFuzzer and sanitizer runtimes, symbolizer
scripts/install-missing.sh fuzz "${packages[@]}"

# Assertions off, as in the gateway that ships: Beast 1.81 asserts wrongly when a chunked body's
# first chunk is its last and arrives in pieces. -O1 with line tables only builds in less than
# half the time of -O2 -g.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DTARVEL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -gline-tables-only -DNDEBUG" >/dev/null
ninja -C build-fuzz fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-14}

out=build-fuzz/fuzz
targets=(chunked_decoder canonical_query http_request creds_and_key sts_xml)
failed=()
report=()
for t in "${targets[@]}"; do
  # A fresh copy each run: the seeds in the tree stay as committed.
  rm -rf "$out/corpus/$t" "$out/findings/$t"
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  cp fuzz/corpus/"$t"/* "$out/corpus/$t/"
  echo "== fuzz $t (${seconds}s)"
  log="$out/$t.log"
  start=$SECONDS
  status=0
  "$out/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" >"$log" 2>&1 || status=$?
  took=$((SECONDS - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(find "$out/corpus/$t" -type f | wc -l)
  crashes=$(find "$out/findings/$t" -type f | wc -l)
  report+=("$(printf '%-16s runs %-10s cov %-6s ft %-6s corpus %-5s crashes %-2s %ss' \
    "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$corp" "$crashes" "$took")")
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$t")
  fi
done

echo "== fuzz results"
printf '%s\n' "${report[@]}"
echo "fuzz: $((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $out/findings/)" >&2
  exit 1
fi
