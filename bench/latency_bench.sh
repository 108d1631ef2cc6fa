#!/usr/bin/env bash
# Per-request latency (p50, p90, p99) of small S3 requests against a real store: a throwaway
# Ceph RGW on loopback, started as in the e2e tests, straight, through nginx proxy_pass (when
# installed) and through the gateway, with boto3 and http.client each on one keep-alive
# connection (bench/latency_bench.py). Writes the section of docs/performance.md between
# <!-- latency:begin --> and <!-- latency:end -->, which gateway_bench.sh carries over. A median above 10 ms is flagged as the delayed-ACK stall, in
# the report and on stderr; the script exits 0 whenever it ran, whatever the figures.
#
# Env: N       requests per op, client and path (300)    ROUNDS  rounds alternating the paths (10)
#      WARMUP  requests per op, client and path before (20)
#      GATEWAY_BIN gateway binary (build/tarvel-gw, built unless NO_BUILD=1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export N=${N:-300} ROUNDS=${ROUNDS:-10} WARMUP=${WARMUP:-20}

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

"$root/scripts/install-missing.sh" latency-bench ceph-mon ceph-osd radosgw ceph-common \
  python3 python3-boto3 openssl curl

if [ -z "${GATEWAY_BIN:-}" ]; then
  GATEWAY_BIN=$root/build/tarvel-gw
  [ "${NO_BUILD:-0}" = 1 ] || { log "building tarvel-gw"; "$root/scripts/build.sh" tarvel-gw >&2; }
fi
case $GATEWAY_BIN in /*) ;; *) GATEWAY_BIN=$root/$GATEWAY_BIN ;; esac
[ -x "$GATEWAY_BIN" ] || die "$GATEWAY_BIN missing"

# nginx proxy_pass, when installed, runs as a third path: what any proxy's hop costs.
NGINX_BIN=$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true)
[ -n "$NGINX_BIN" ] || log "no nginx here: the nginx proxy_pass path is left out"
R_NGINX=$([ -z "$NGINX_BIN" ] || "$NGINX_BIN" -v 2>&1 | sed 's/.*: //')
. "$root/bench/run_info.sh"
R_RGW=$(radosgw --version | awk '{ print "Ceph", $3, $5 }')
export R_DATE R_COMMIT R_DIRTY R_NPROC R_CPU R_RGW R_NGINX NGINX_BIN TARVEL_GW_BINARY=$GATEWAY_BIN

# The script stops the store and the gateway it started on TERM; a proxy from the environment
# would take the traffic off loopback.
pid=
cleanup() { [ -z "$pid" ] || { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" || true; }; }
trap cleanup EXIT
trap 'exit 130' INT TERM
env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  /usr/bin/python3 "$root/bench/latency_bench.py" "$root/docs/performance.md" &
pid=$!
wait "$pid"
pid=
log "written the latency section of docs/performance.md"
