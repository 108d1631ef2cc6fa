#!/usr/bin/env bash
# Load benchmark of build/bench/relay against nginx proxy_pass and a direct connection, all in
# front of one static nginx on loopback. Speed is reported only as ratios within this one run.
# Writes the table to stdout and to bench/results/relay-<date>.md.
#
# Env: DURATION  seconds per wrk run (8)       ROUNDS       rounds, median reported (2)
#      WARMUP    seconds per path before (1)   IDLE_CONNS   idle keep-alive conns held (1000)
#      THREADS   wrk threads (2)               SMALL_CONNS  conns for 1 KiB GETs (64)
#      LARGE_CONNS conns for 8 MiB GETs (8)    NGINX_WORKERS per nginx (2)
#      NO_BUILD=1 skip building relay          KEEP_TMP=1   keep the temp dir
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
DURATION=${DURATION:-8}
ROUNDS=${ROUNDS:-2}
WARMUP=${WARMUP:-1}
IDLE_CONNS=${IDLE_CONNS:-1000}
THREADS=${THREADS:-2}
SMALL_CONNS=${SMALL_CONNS:-64}
LARGE_CONNS=${LARGE_CONNS:-8}
NGINX_WORKERS=${NGINX_WORKERS:-2}

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- tools ---------------------------------------------------------------------------------------
nginx_bin=$(command -v nginx || true)
[ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
need=()
if [ -z "$nginx_bin" ]; then
  if apt-cache show nginx-light >/dev/null 2>&1; then need+=(nginx-light); else need+=(nginx); fi
fi
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
command -v python3 >/dev/null || need+=(python3)
command -v ps >/dev/null || need+=(procps)
if ((${#need[@]})); then
  log "installing ${need[*]}"
  # Without a policy, apt would start a system-wide nginx on port 80.
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    added_policy=1
  fi
  install_rc=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null ||
    { as_root apt-get update -qq &&
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null; } ||
    install_rc=$?
  if [ "$added_policy" = 1 ]; then as_root rm -f /usr/sbin/policy-rc.d; fi
  [ "$install_rc" = 0 ] || die "apt-get install ${need[*]} failed"
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
fi
[ -x "$nginx_bin" ] || die "nginx not found"

if [ "${NO_BUILD:-0}" != 1 ]; then
  log "building relay"
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  ninja -j2 -C "$root/build" relay >&2
fi
relay_bin=$root/build/bench/relay
[ -x "$relay_bin" ] || die "$relay_bin missing"

# Each idle connection costs a descriptor in the relay and in nginx.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge $((IDLE_CONNS * 2 + 1024)) ]; then
  ulimit -n $((IDLE_CONNS * 2 + 1024))
fi

# --- processes, all stopped on exit --------------------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/relay-bench.XXXXXX")
chmod 755 "$tmp"  # nginx workers may run as nobody
pids=()
untrack() { local p keep=(); for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done; pids=("${keep[@]}"); }
cleanup() {
  local rc=$? p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$rc" != 0 ] || [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "temp dir kept: $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

read -r port_up port_px port_relay < <(python3 -c '
import socket
ss = [socket.socket() for _ in range(3)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')

wait_port() {  # port pid name log
  local i
  for i in $(seq 100); do
    kill -0 "$2" 2>/dev/null || { cat "$4" >&2; die "$3 exited at start"; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "$3 not listening on $1 after 10 s"
}

mkdir "$tmp/files"
head -c 1024 /dev/urandom >"$tmp/files/1k"
head -c $((8 << 20)) /dev/urandom >"$tmp/files/8m"
chmod 644 "$tmp/files/"*

temp_paths() {  # only for modules this nginx has, else the directive is unknown
  local d=$1 v m
  v=$("$nginx_bin" -V 2>&1)
  echo "client_body_temp_path $d/tmp/body; proxy_temp_path $d/tmp/proxy;"
  for m in fastcgi uwsgi scgi; do
    [[ $v == *"--without-http_${m}_module"* ]] || echo "${m}_temp_path $d/tmp/$m;"
  done
}

start_nginx() {  # name port server-and-upstream-blocks
  local d=$tmp/$1
  mkdir -p "$d/tmp"
  cat >"$d/nginx.conf" <<EOF
daemon off;
worker_processes $NGINX_WORKERS;
worker_rlimit_nofile $((IDLE_CONNS * 2 + 1024));
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections $((IDLE_CONNS * 2 + 512)); }
http {
  access_log off;
  $(temp_paths "$d")
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 1000000;
  $3
}
EOF
  "$nginx_bin" -p "$d" -c "$d/nginx.conf" -e "$d/error.log" >"$d/stderr.log" 2>&1 &
  started=$!
  pids+=("$started")
  wait_port "$2" "$started" "nginx $1" "$d/stderr.log"
}

log "starting upstream nginx :$port_up, proxy nginx :$port_px, relay :$port_relay (temp $tmp)"
start_nginx up "$port_up" "server { listen 127.0.0.1:$port_up; root $tmp/files; location / {} }"
start_nginx px "$port_px" "
  upstream origin { server 127.0.0.1:$port_up; keepalive 64; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$port_px;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }"
pid_px=$started
"$relay_bin" "127.0.0.1:$port_relay" "http://127.0.0.1:$port_up" >"$tmp/relay.log" 2>&1 &
pid_relay=$!
pids+=("$pid_relay")
wait_port "$port_relay" "$pid_relay" relay "$tmp/relay.log"

relay_alive() {
  kill -0 "$pid_relay" 2>/dev/null && return 0
  wait "$pid_relay" && rc=0 || rc=$?
  untrack "$pid_relay"
  tail -20 "$tmp/relay.log" >&2
  die "relay exited (status $rc) during: $1"
}

# --- memory --------------------------------------------------------------------------------------
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
workers() { ps -o pid= --ppid "$pid_px" | tr -d ' '; }
mem() {  # relay|px VmRSS|VmHWM; for nginx the sum over its workers
  if [ "$1" = relay ]; then status_kib "$pid_relay" "$2"; return; fi
  local sum=0 w
  for w in $(workers); do sum=$((sum + $(status_kib "$w" "$2"))); done
  echo "$sum"
}

declare -A M
M[relay_fresh]=$(mem relay VmRSS)
M[px_fresh]=$(mem px VmRSS)

# --- correctness ---------------------------------------------------------------------------------
log "checking relay output"
for f in 1k 8m; do
  curl -sS --fail --max-time 30 -o "$tmp/got-$f" "http://127.0.0.1:$port_relay/$f" ||
    die "GET /$f through relay failed"
  cmp "$tmp/files/$f" "$tmp/got-$f" || die "/$f through relay differs from the file"
done
relay_alive "correctness check"

hold_idle() {  # relay|px port
  local hp i
  rm -f "$tmp/ready" "$tmp/release"
  M[$1_before]=$(mem "$1" VmRSS)
  python3 "$bench/idle_conns.py" 127.0.0.1 "$2" /1k "$IDLE_CONNS" "$tmp/ready" "$tmp/release" 120 \
    >"$tmp/idle-$1.txt" 2>&1 &
  hp=$!
  pids+=("$hp")
  for i in $(seq 600); do
    [ -e "$tmp/ready" ] && break
    kill -0 "$hp" 2>/dev/null || { cat "$tmp/idle-$1.txt" >&2; die "idle connections to $1 failed"; }
    sleep 0.1
  done
  [ -e "$tmp/ready" ] || die "opening $IDLE_CONNS connections to $1 took over 60 s"
  sleep 1
  M[$1_held]=$(mem "$1" VmRSS)
  touch "$tmp/release"
  wait "$hp" || { cat "$tmp/idle-$1.txt" >&2; die "idle holder for $1 failed"; }
  untrack "$hp"
  M[$1_idleinfo]=$(cat "$tmp/idle-$1.txt")
  sleep 0.5
  M[$1_closed]=$(mem "$1" VmRSS)
}
log "holding $IDLE_CONNS idle keep-alive connections"
hold_idle relay "$port_relay"
relay_alive "idle connections"
hold_idle px "$port_px"

# --- load ----------------------------------------------------------------------------------------
declare -A url=([direct]="http://127.0.0.1:$port_up" [nginx]="http://127.0.0.1:$port_px"
                [relay]="http://127.0.0.1:$port_relay")
paths=(direct nginx relay)
: >"$tmp/results.txt"
: >"$tmp/errors.txt"

run_wrk() {  # test conns file path round seconds
  local out=$tmp/wrk-$1-$4-$5.txt
  wrk -t"$THREADS" -c"$2" -d"$6"s --timeout 5s --latency -s "$bench/wrk_report.lua" \
    "${url[$4]}/$3" >"$out" 2>&1 || { cat "$out" >&2; die "wrk $1 $4 failed"; }
  [ "$4" != relay ] || relay_alive "wrk $1 round $5"
  [ "$5" = warmup ] && return
  grep -q '^RESULT ' "$out" || { cat "$out" >&2; die "no result from wrk $1 $4"; }
  echo "$1 $4 $5 $(grep '^RESULT ' "$out" | cut -d' ' -f2-)" >>"$tmp/results.txt"
  grep -E 'Non-2xx|Socket errors' "$out" | sed "s/^ */$1 $4 round $5: /" >>"$tmp/errors.txt" || true
}

log "warm-up ${WARMUP}s per path"
for p in "${paths[@]}"; do run_wrk small "$SMALL_CONNS" 1k "$p" warmup "$WARMUP"; done

for ((r = 1; r <= ROUNDS; r++)); do
  # Rotate the order so no path always runs first or last.
  order=()
  for ((i = 0; i < 3; i++)); do order+=("${paths[$(((i + r - 1) % 3))]}"); done
  log "round $r/$ROUNDS: ${order[*]}, ${DURATION}s each"
  for p in "${order[@]}"; do run_wrk small "$SMALL_CONNS" 1k "$p" "$r" "$DURATION"; done
  for p in "${order[@]}"; do run_wrk large "$LARGE_CONNS" 8m "$p" "$r" "$DURATION"; done
done

sleep 1
M[relay_after]=$(mem relay VmRSS)
M[px_after]=$(mem px VmRSS)
M[relay_hwm]=$(mem relay VmHWM)
M[px_hwm]=$(mem px VmHWM)

# --- report --------------------------------------------------------------------------------------
mkdir -p "$bench/results"
out=$bench/results/relay-$(date +%Y-%m-%d).md
n=2
while [ -e "$out" ]; do out=$bench/results/relay-$(date +%Y-%m-%d)-$n.md; n=$((n + 1)); done

R_DATE=$(date '+%Y-%m-%d %H:%M %Z')
R_COMMIT=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
R_DIRTY=
[ -z "$(git -C "$root" status --porcelain 2>/dev/null)" ] || R_DIRTY=" (uncommitted changes)"
R_NPROC=$(nproc)
R_CPU=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
R_KERNEL=$(uname -r)
R_NGINX=$("$nginx_bin" -v 2>&1 | sed 's/.*: //')
R_WRK=$({ wrk -v 2>&1 || true; } | awk 'NR == 1 { print $2 }')
R_RELAY_LOG=$(wc -l <"$tmp/relay.log")
R_RELAY_LOG_TAIL=$(tail -5 "$tmp/relay.log")
export R_DATE R_COMMIT R_DIRTY R_NPROC R_CPU R_KERNEL R_NGINX R_WRK R_RELAY_LOG R_RELAY_LOG_TAIL
export DURATION ROUNDS THREADS SMALL_CONNS LARGE_CONNS IDLE_CONNS NGINX_WORKERS
for k in "${!M[@]}"; do export "M_$k=${M[$k]}"; done

python3 - "$tmp/results.txt" "$tmp/errors.txt" >"$out" <<'PY'
import os, statistics, sys
from collections import defaultdict

E = os.environ
rows = defaultdict(list)  # (test, path) -> [dict]
for line in open(sys.argv[1]):
    test, path, rnd, *kv = line.split()
    d = {k: int(v) for k, v in (x.split("=") for x in kv)}
    d["round"] = rnd
    rows[(test, path)].append(d)
errors = [l.rstrip() for l in open(sys.argv[2]) if l.strip()]

paths = ["direct", "nginx", "relay"]
def rps(d): return d["requests"] / (d["duration_us"] / 1e6)
def mbs(d): return d["bytes"] / d["duration_us"]  # bytes/us == MB/s
def med(test, path, f): return statistics.median(f(d) for d in rows[(test, path)])
def errs(path):
    tot = defaultdict(int)
    for test in ("small", "large"):
        for d in rows[(test, path)]:
            for k in ("connect", "read", "write", "status", "timeout"):
                tot[k] += d["err_" + k]
    s = ", ".join(f"{k} {v}" for k, v in tot.items() if v)
    return s or "0"
def fmt(x, nd):
    return f"{x:,.{nd}f}"
def ratio(a, b): return f"{a / b:.2f}" if b else "-"

metrics = [
    (f"1 KiB GET, {E['SMALL_CONNS']} conns: requests/s", "small", rps, 0),
    ("1 KiB GET: p50 latency (ms)", "small", lambda d: d["p50_us"] / 1e3, 3),
    ("1 KiB GET: p99 latency (ms)", "small", lambda d: d["p99_us"] / 1e3, 3),
    (f"8 MiB GET, {E['LARGE_CONNS']} conns: MB/s", "large", mbs, 0),
]
o = []
o.append(f"# relay load benchmark, {E['R_DATE']}\n")
o.append(f"- commit: {E['R_COMMIT']}{E['R_DIRTY']}")
o.append(f"- machine: {E['R_NPROC']} CPUs, {E['R_CPU']}, Linux {E['R_KERNEL']}")
o.append(f"- {E['R_NGINX']} ({E['NGINX_WORKERS']} workers each, upstream and proxy), "
         f"wrk {E['R_WRK']} ({E['THREADS']} threads), relay {E['R_NPROC']} threads; all on one machine")
o.append(f"- {E['ROUNDS']} rounds of {E['DURATION']} s per run, paths alternated; "
         "median of the rounds shown")
o.append("- direct: wrk to the static nginx; nginx: proxy_pass with keepalive 64; relay: build/bench/relay\n")
o.append("| metric | direct | nginx proxy | relay | relay/nginx | relay/direct |")
o.append("| --- | ---: | ---: | ---: | ---: | ---: |")
for name, test, f, nd in metrics:
    v = {p: med(test, p, f) for p in paths}
    o.append(f"| {name} | {fmt(v['direct'], nd)} | {fmt(v['nginx'], nd)} | {fmt(v['relay'], nd)} "
             f"| {ratio(v['relay'], v['nginx'])} | {ratio(v['relay'], v['direct'])} |")
o.append(f"| wrk errors, all runs | {errs('direct')} | {errs('nginx')} | {errs('relay')} | | |")

n = int(E["IDLE_CONNS"])
def m(k): return int(E["M_" + k])
per = {w: (m(w + "_held") - m(w + "_before")) / n for w in ("relay", "px")}
o.append("")
o.append("Memory, resident (VmRSS, KiB); nginx is the sum of its worker processes.\n")
o.append("| memory | nginx proxy | relay | relay/nginx |")
o.append("| --- | ---: | ---: | ---: |")
for label, key in [("idle, just started", "fresh"), (f"idle, before opening {n} connections", "before"),
                   (f"holding {n} idle keep-alive connections", "held"),
                   ("after closing them", "closed"), ("idle after the load runs", "after"),
                   ("peak (VmHWM)", "hwm")]:
    o.append(f"| {label} | {m('px_' + key):,} | {m('relay_' + key):,} "
             f"| {ratio(m('relay_' + key), m('px_' + key))} |")
o.append(f"| per idle connection (KiB) | {per['px']:.1f} | {per['relay']:.1f} "
         f"| {ratio(per['relay'], per['px'])} |")
o.append(f"\nIdle holder: nginx {E['M_px_idleinfo']}; relay {E['M_relay_idleinfo']}.")

o.append("\nPer round (1 KiB requests/s; 8 MiB MB/s):\n")
for p in paths:
    s = ", ".join(f"r{d['round']} {rps(d):,.0f}" for d in rows[("small", p)])
    l = ", ".join(f"r{d['round']} {mbs(d):,.0f}" for d in rows[("large", p)])
    o.append(f"- {p}: 1 KiB {s}; 8 MiB {l}")
if errors:
    o.append("\nwrk error lines:\n")
    o.append("```")
    o.extend(errors)
    o.append("```")
if int(E["R_RELAY_LOG"]):
    o.append(f"\nrelay wrote {E['R_RELAY_LOG']} lines to stderr; last ones:\n")
    o.append("```")
    o.append(E["R_RELAY_LOG_TAIL"])
    o.append("```")
print("\n".join(o))
PY
cat "$out"
echo >&2
log "written to ${out#"$root"/}"
