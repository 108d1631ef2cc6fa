#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a plain build and a build
# with AddressSanitizer + UndefinedBehaviorSanitizer; the end-to-end tests drive the built
# binary between real S3 clients and a local Ceph RADOS Gateway. The plain build is then
# packaged (scripts/package.sh), installed, run as its systemd unit says and purged. Then the
# reload loops, the credentials cache, the systemd watchdog and the access log's writer run
# under ThreadSanitizer, and last each fuzz target for a bounded time (TARVEL_FUZZ_SECONDS a
# target, 60; 0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/setup-e2e.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for variant in "" --sanitize; do
  echo "== build ${variant:-(plain)}"
  scripts/build.sh $variant
  dir=build
  [ -n "$variant" ] && dir=build-sanitize
  echo "== test ${variant:-(plain)}"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 1500
done

echo "== package"
# The plain build, packaged, installed, run as its unit says and purged again.
scripts/package.sh
deb=$(ls build/packages/tarvel-gw_*_"$(dpkg --print-architecture)".deb)
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
"${as_root[@]}" env TARVEL_DEB="$deb" python3 tests/e2e/run.py installed_package

echo "== build --tsan"
tsan_tests=(signal_test notify_test credentials_test creds_test ssec_test http_test accesslog_test)
scripts/build.sh --tsan "${tsan_tests[@]}"
echo "== test --tsan"
# Reports go to files: some tests capture standard error for the diagnostics they check.
reports=$(mktemp -d)
for t in "${tsan_tests[@]}"; do
  if ! TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/$t:suppressions=$PWD/tests/tsan/suppressions.txt" \
    "build-tsan/tests/$t"; then
    cat "$reports"/* 2>/dev/null || true
    echo "ThreadSanitizer: $t failed" >&2
    exit 1
  fi
done
rm -rf "$reports"

fuzz_seconds=${TARVEL_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
  echo "== fuzz (${fuzz_seconds}s a target)"
  scripts/fuzz.sh "$fuzz_seconds"
fi
