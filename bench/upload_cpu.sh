#!/usr/bin/env bash
# The gateway's own CPU time per payload byte on signed aws-chunked uploads, beside what SHA-256
# alone costs per byte on this machine: a steadier figure than the load benchmark's upload row.
# One nginx upstream on loopback (PUT bodies land in tmpfs), one gateway, REPS uploads of MIB MiB.
#
# Env: GATEWAY_BIN (build/tarvel-gw)  MIB (1024)  REPS (3)  MODE (chunked; see upload_client.py)
#      STRACE=1  also count the gateway's syscalls during one more upload (strace -c -f)
#      PERF=FILE also record the gateway's profile during one more upload into FILE (perf record)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
GATEWAY_BIN=${GATEWAY_BIN:-$root/build/tarvel-gw}
MIB=${MIB:-1024}
REPS=${REPS:-3}
MODE=${MODE:-chunked}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/upload-cpu.XXXXXX")
shm=$(mktemp -d /dev/shm/upload-cpu.XXXXXX)
chmod 777 "$shm"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$shm" "$tmp"
}
trap cleanup EXIT

read -r port_up port_gw < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')

wait_port() {  # port pid
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$2" 2>/dev/null || { cat "$tmp"/*.log >&2; exit 1; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listening on $1" >&2
  exit 1
}

mkdir -p "$tmp/tmp" "$shm/up" "$shm/body"
chmod 777 "$shm/up" "$shm/body"
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  proxy_temp_path $tmp/tmp;
  client_body_temp_path $shm/body;
  server {
    listen 127.0.0.1:$port_up;
    location /up/ { root $shm; dav_methods PUT; client_max_body_size 0; }
  }
}
EOF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" >"$tmp/nginx.log" 2>&1 &
pids+=($!)
wait_port "$port_up" "${pids[-1]}"

env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY "$GATEWAY_BIN" \
  -ombrix-endpoint "http://127.0.0.1:$port_up" -access-key-id benchkey \
  -secret-access-key "$(openssl rand -hex 20)" -verbose=false \
  -local-endpoint "127.0.0.1:$port_gw" >"$tmp/gateway.log" 2>&1 &
gw=$!
pids+=("$gw")
wait_port "$port_gw" "$gw"

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
bytes=$((MIB << 20))
upload() { python3 "$root/bench/upload_client.py" put "http://127.0.0.1:$port_gw/up/f" "$MODE" "$bytes" 1; }

upload >/dev/null  # warm-up, and the check that the store got the payload
case $MODE in hex | chunked) python3 "$root/bench/upload_client.py" check "$shm/up/f" "$MODE" "$bytes" ;; esac
rm -f "$shm/up/f"
for ((i = 1; i <= REPS; i++)); do
  t0=$(ticks "$gw")
  line=$(upload)
  t1=$(ticks "$gw")
  rm -f "$shm/up/f"
  us=${line#*us=}
  us=${us%% *}
  awk -v i="$i" -v b="$bytes" -v t=$((t1 - t0)) -v hz="$hz" -v us="$us" 'BEGIN {
    printf "upload %d: gateway cpu %.2f s, %.0f MB per cpu-second, %.0f MB/s wall\n",
      i, t / hz, b / 1e6 / (t / hz), b / us }'
  echo "$((t1 - t0))" >>"$tmp/ticks"
done

if [ "${STRACE:-0}" = 1 ]; then
  strace -c -f -p "$gw" -o "$tmp/strace.txt" &
  st=$!
  sleep 0.5
  upload >/dev/null
  kill -INT "$st"
  wait "$st" || true
  echo "syscalls during one upload of $MIB MiB:"
  cat "$tmp/strace.txt"
fi

if [ -n "${PERF:-}" ]; then
  perf record -q -g -p "$gw" -o "$PERF" 2>/dev/null &
  pr=$!
  sleep 0.5
  upload >/dev/null
  kill -INT "$pr"
  wait "$pr" || true
  rm -f "$shm/up/f"
fi

sha_k=$(openssl speed -evp sha256 -bytes 65536 -seconds 3 2>/dev/null |
  awk '/^sha256 / { v = $NF } END { sub(/k$/, "", v); print v }')
sort -n "$tmp/ticks" | awk -v b="$bytes" -v hz="$hz" -v sha="$sha_k" '
  { t[NR] = $1 } END {
    m = t[int((NR + 1) / 2)]
    mbps = b / 1e6 / (m / hz)
    printf "median: %.0f MB per gateway cpu-second; sha256 %.0f MB/s; ratio %.2f (cpu per byte %.2fx sha256)\n",
      mbps, sha / 1000, mbps / (sha / 1000), (sha / 1000) / mbps }'
