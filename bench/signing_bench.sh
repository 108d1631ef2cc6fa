#!/usr/bin/env bash
# Builds and runs build/bench/signing_bench, then prints signing figures and the ratio of
# aws-chunked framing throughput to raw single-core SHA-256 measured in the same run (goal:
# at least 0.85), plus `openssl speed` for reference. Informational only: it never fails on speed.
#
# Env: MIN_TIME  --benchmark_min_time seconds (0.5)   BUILD_DIR  build directory (build)
#      NO_BUILD=1 skip configuring and building
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
MIN_TIME=${MIN_TIME:-0.5}

log() { printf '== %s\n' "$*" >&2; }

if [ "${NO_BUILD:-0}" != 1 ]; then
  log "building signing_bench"
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  ninja -j2 -C "$build" signing_bench
fi

json=$(mktemp --suffix=.json)
trap 'rm -f "$json"' EXIT

log "running signing_bench (min time ${MIN_TIME}s)"
"$build/bench/signing_bench" --benchmark_min_time="$MIN_TIME" \
  --benchmark_out="$json" --benchmark_out_format=json

python3 - "$json" <<'EOF'
import json, sys

with open(sys.argv[1]) as f:
    runs = {b["name"]: b for b in json.load(f)["benchmarks"] if b.get("run_type") == "iteration"}

def find(prefix):
    for name, b in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return b
    sys.exit(f"missing benchmark {prefix}")

sig = find("BM_SignV4Header")
raw = find("BM_RawSHA256")
big = find("BM_StreamingFraming")
small = find("BM_StreamingFramingSmall")
mb = 1e6
ratio = big["bytes_per_second"] / raw["bytes_per_second"]

print()
print(f"header signing        {sig['items_per_second']:12,.0f} signatures/s"
      f"  ({sig['ns_per_sig']:,.0f} ns, {sig['allocs_per_sig']:.0f} allocations,"
      f" {sig['crypto_allocs_per_sig']:.0f} in OpenSSL per signature)")
print(f"raw SHA-256 (64 KiB)  {raw['bytes_per_second'] / mb:12,.1f} MB/s")
print(f"framing ({big['name'].split('/')[1]} B)  {big['bytes_per_second'] / mb:12,.1f} MB/s of payload")
print(f"framing / raw SHA-256 {ratio:12.3f}  (goal >= 0.85: {'met' if ratio >= 0.85 else 'below'})")
print(f"allocations per chunk {big.get('allocs_per_chunk', float('nan')):12.4f} operator new,"
      f" {big.get('crypto_allocs_per_chunk', float('nan')):.2f} in OpenSSL (steady state)")
print(f"small upload (1 KiB)  {small['items_per_second']:12,.0f} uploads/s"
      f"  ({1e9 / small['items_per_second']:,.0f} ns, {small['allocs_per_upload']:.0f} allocations,"
      f" {small['crypto_allocs_per_upload']:.0f} in OpenSSL per upload)")
EOF

if command -v openssl >/dev/null; then
  log "openssl speed -evp sha256 -bytes 65536 -seconds 2 (reference)"
  speed=$(openssl speed -evp sha256 -bytes 65536 -seconds 2 2>/dev/null | grep -i '^sha256' | tail -1)
  # The figure is in thousands of bytes per second.
  kbs=$(awk '{print $NF}' <<<"$speed" | tr -d 'k')
  printf 'openssl speed sha256  %12.1f MB/s  (%s)\n' "$(awk -v k="$kbs" 'BEGIN{print k/1000}')" "$speed"
fi
