#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize | --tsan | --io-uring] [targets...]
# Plain build in build/, AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/,
# ThreadSanitizer build in build-tsan/, the plain build with Asio on io_uring in build-uring/.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
case "${1:-}" in
  --sanitize)
    dir=build-sanitize
    flags+=(-DTARVEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    shift
    ;;
  --tsan)
    dir=build-tsan
    flags+=(-DTARVEL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    shift
    ;;
  --io-uring)
    dir=build-uring
    flags+=(-DTARVEL_IO_URING=ON)
    scripts/install-missing.sh io-uring-build liburing-dev
    shift
    ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "$@"
