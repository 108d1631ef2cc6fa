#!/usr/bin/env bash
# Benchmark of the whole gateway against direct access, nginx proxy_pass and two signing proxies
# a user might run instead (../shared/peers: a Go SigV4 proxy and an nginx + njs signer), all in
# front of one nginx upstream on loopback. Speed is reported only as ratios within this one run.
# Writes docs/performance.md and docs/performance-rps.png.
#
# Env: DURATION  seconds per wrk run (5)        ROUNDS      rounds, median reported (2)
#      WARMUP    seconds per path before (1)    THREADS     wrk threads (2)
#      NGINX_WORKERS per nginx (2)              IDLE_CONNS  idle keep-alive conns held (1000)
#      SMALL_CONNS conns for 1 KiB ("1 64 256") LARGE_CONNS conns for 8/256 MiB GETs ("1 8")
#      UPLOAD_MIB  PUT size (64)                UPLOAD_REPS PUTs per path and round (3)
#      STREAM_MIB  upload watched for memory (1024)
#      CG_N1, CG_N2 requests of the two callgrind runs (200, 2200)
#      OBS_REPS  runs per round of each observability gateway (3)
#      GATEWAY_BIN gateway binary (build/tarvel-gw, built unless NO_BUILD=1)
#      RELAY=1   also measure build/bench/relay (RELAY_BIN), the HTTP layer without signing
#      B_BIN     a second gateway binary, started and measured like the gateway, reported as
#                B_NAME (B) with its ratio to the gateway: an A/B of two builds
#      PEERS=0   leave out the signing peers (PEERS_DIR, ../shared/peers beside the repository)
#      QUICK=1   short smoke run: 1 s runs, 1 round, fewer connection counts, 64 MiB stream
#      KEEP_TMP=1 keep the temp dir
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=$root/bench
started_at=$(date +%s)

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  : "${DURATION:=1}" "${ROUNDS:=1}" "${SMALL_CONNS:=1 64}" "${LARGE_CONNS:=8}"
  : "${UPLOAD_REPS:=2}" "${STREAM_MIB:=64}" "${CG_N1:=100}" "${CG_N2:=600}" "${OBS_REPS:=1}"
fi
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
WARMUP=${WARMUP:-1}
THREADS=${THREADS:-2}
NGINX_WORKERS=${NGINX_WORKERS:-2}
IDLE_CONNS=${IDLE_CONNS:-1000}
SMALL_CONNS=${SMALL_CONNS:-1 64 256}
LARGE_CONNS=${LARGE_CONNS:-1 8}
UPLOAD_MIB=${UPLOAD_MIB:-64}
UPLOAD_REPS=${UPLOAD_REPS:-3}
STREAM_MIB=${STREAM_MIB:-1024}
CG_N1=${CG_N1:-200}
CG_N2=${CG_N2:-2200}
OBS_REPS=${OBS_REPS:-3}
RELAY=${RELAY:-0}
PEERS=${PEERS:-1}
PEERS_DIR=${PEERS_DIR:-$root/../shared/peers}

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# --- tools ---------------------------------------------------------------------------------------
find_nginx() { command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true; }
has_dav() { [[ $("$1" -V 2>&1) == *--with-http_dav_module* ]]; }

apt_install() {
  log "installing $*"
  # Without a policy, apt would start a system-wide nginx on port 80.
  local added_policy=0 rc=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
    as_root chmod 755 /usr/sbin/policy-rc.d
    added_policy=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null ||
    { as_root apt-get update -qq &&
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null; } ||
    rc=$?
  if [ "$added_policy" = 1 ]; then as_root rm -f /usr/sbin/policy-rc.d; fi
  [ "$rc" = 0 ] || die "apt-get install $* failed"
}
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_tools() {
  local need=() nginx
  nginx=$(find_nginx)
  # PUT uploads land through the DAV module, which nginx-light lacks.
  if [ -z "$nginx" ] || ! has_dav "$nginx"; then need+=(nginx); fi
  command -v wrk >/dev/null || need+=(wrk)
  command -v curl >/dev/null || need+=(curl)
  command -v python3 >/dev/null || need+=(python3)
  command -v ps >/dev/null || need+=(procps)
  command -v openssl >/dev/null || need+=(openssl)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  command -v valgrind >/dev/null || need+=(valgrind)
  if [ "$PEERS" = 1 ] && [ ! -d "$PEERS_DIR" ]; then
    log "no signing peers at $PEERS_DIR: the Go peer and njs signer paths are left out"
    PEERS=0
  fi
  if [ "$PEERS" = 1 ]; then
    # The njs signer is a dynamic module of the same Debian nginx that serves DAV upstream.
    [ -n "$nginx" ] && [ -e "$(modules_dir "$nginx")/ngx_http_js_module.so" ] ||
      need+=(libnginx-mod-http-js)
    command -v go >/dev/null || need+=(golang-go)
    [ -d /usr/share/gocode/src/github.com/aws/aws-sdk-go/aws/signer/v4 ] ||
      need+=(golang-github-aws-aws-sdk-go-dev)
  fi
  if ((${#need[@]})); then apt_install "${need[@]}"; fi
  nginx_bin=$(find_nginx)
  [ -n "$nginx_bin" ] && has_dav "$nginx_bin" || die "no nginx with the DAV module"
  njs_module=$(modules_dir "$nginx_bin")/ngx_http_js_module.so
}
modules_dir() {
  local d
  d=$("$1" -V 2>&1 | tr ' ' '\n' | sed -n 's/^--modules-path=//p')
  echo "${d:-/usr/lib/nginx/modules}"
}

build_binaries() {
  if [ -z "${GATEWAY_BIN:-}" ]; then
    GATEWAY_BIN=$root/build/tarvel-gw
    [ "${NO_BUILD:-0}" = 1 ] || { log "building tarvel-gw"; "$root/scripts/build.sh" tarvel-gw >&2; }
  fi
  case $GATEWAY_BIN in /*) ;; *) GATEWAY_BIN=$root/$GATEWAY_BIN ;; esac
  [ -x "$GATEWAY_BIN" ] || die "$GATEWAY_BIN missing"
  if [ -n "${B_BIN:-}" ]; then
    case $B_BIN in /*) ;; *) B_BIN=$root/$B_BIN ;; esac
    [ -x "$B_BIN" ] || die "$B_BIN missing"
  fi
  [ "$RELAY" = 1 ] || return 0
  if [ -z "${RELAY_BIN:-}" ]; then
    RELAY_BIN=$root/build/bench/relay
    [ "${NO_BUILD:-0}" = 1 ] || { log "building relay"; "$root/scripts/build.sh" relay >&2; }
  fi
  case $RELAY_BIN in /*) ;; *) RELAY_BIN=$root/$RELAY_BIN ;; esac
  [ -x "$RELAY_BIN" ] || die "$RELAY_BIN missing"
}

install_tools
build_binaries

# Each idle connection costs a descriptor in the server, and two in the nginx proxy. The njs
# signer's config asks for 4096 connections per worker, and nginx warns below that limit; raising
# it from inside nginx fails once the shell has set the hard limit.
nofile=$((IDLE_CONNS * 2 + 1024))
[ "$PEERS" = 0 ] || ((nofile >= 4096)) || nofile=4096
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge "$nofile" ]; then ulimit -n "$nofile"; fi

# --- processes, all stopped on exit --------------------------------------------------------------
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gateway-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/gateway-bench.XXXXXX)  # uploads land in memory, not on disk
chmod 755 "$tmp"
chmod 777 "$shm"  # nginx workers may run as nobody and write here
pids=()
untrack() { local p keep=(); for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done; pids=("${keep[@]}"); }
cleanup() {
  local rc=$? p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$shm"
  if [ "${KEEP_TMP:-0}" = 1 ]; then
    echo "temp dir kept: $tmp" >&2
  elif [ "$rc" != 0 ]; then
    rm -rf "$tmp/files"  # the logs stay for a look, the large files go
    echo "temp dir kept: $tmp" >&2
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$PEERS" = 1 ]; then
  log "building the Go peer"
  PEERS_NO_INSTALL=1 "$PEERS_DIR/build-go-peer.sh" "$tmp/go-sigv4-proxy" >"$tmp/go-build.log" 2>&1 ||
    { cat "$tmp/go-build.log" >&2; die "building the Go peer failed"; }
fi

free_ports() {
  python3 -c '
import socket, sys
ss = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])' "$1"
}
read -r port_up port_px port_gw port_relay port_cg_up port_cg_px port_cg_gw port_vf port_mx port_mxa \
  port_ob port_oba port_cg_admin port_go port_njs port_b < <(free_ports 16)

wait_port() {  # port pid name log [seconds]
  local i
  for ((i = 0; i < ${5:-10} * 10; i++)); do
    kill -0 "$2" 2>/dev/null || { cat "$4" >&2; die "$3 exited at start"; }
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  die "$3 not listening on $1 after ${5:-10} s"
}

# --- upstream content ----------------------------------------------------------------------------
mkdir -p "$tmp/files/bench" "$shm/up" "$shm/body"
chmod 777 "$shm/up" "$shm/body"
head -c 1024 /dev/urandom >"$tmp/files/bench/1k"
head -c $((8 << 20)) /dev/urandom >"$tmp/files/bench/8m"
head -c $((256 << 20)) /dev/urandom >"$tmp/files/bench/256m"
: >"$tmp/files/bench/empty"
chmod -R a+rX "$tmp/files"

# --- nginx ---------------------------------------------------------------------------------------
temp_paths() {  # only for modules this nginx has, else the directive is unknown
  local d=$1 v m
  v=$("$nginx_bin" -V 2>&1)
  echo "proxy_temp_path $d/tmp/proxy;"
  for m in fastcgi uwsgi scgi; do
    [[ $v == *"--without-http_${m}_module"* ]] || echo "  ${m}_temp_path $d/tmp/$m;"
  done
}

nginx_conf() {  # dir main-directives http-blocks
  local d=$1
  cat <<EOF
daemon off;
$2
worker_rlimit_nofile $nofile;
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
}

# Static files for GET/HEAD; PUT bodies are read whole into tmpfs before the answer.
upstream_server() {  # port
  cat <<EOF
client_body_temp_path $shm/body;
  server {
    listen 127.0.0.1:$1;
    location / { root $tmp/files; }
    location /up/ {
      root $shm;
      dav_methods PUT;
      client_max_body_size 0;
    }
  }
EOF
}

proxy_server() {  # port upstream-port
  cat <<EOF
client_body_temp_path $tmp/px/tmp/body;
  upstream origin { server 127.0.0.1:$2; keepalive 256; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$1;
    client_max_body_size 0;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering off;
    }
  }
EOF
}

start_nginx() {  # name port http-blocks [main-directives] [launcher...]; sets $started
  local name=$1 port=$2 blocks=$3 main=${4:-"worker_processes $NGINX_WORKERS;"} d=$tmp/$1
  shift 4 || shift $#
  mkdir -p "$d/tmp"
  nginx_conf "$d" "$main" "$blocks" >"$d/nginx.conf"
  "$@" "$nginx_bin" -p "$d" -c "$d/nginx.conf" -e "$d/error.log" >"$d/stderr.log" 2>&1 &
  started=$!
  pids+=("$started")
  wait_port "$port" "$started" "nginx $name" "$d/stderr.log" 60
}

# --- gateway and relay ---------------------------------------------------------------------------
secret=$(openssl rand -hex 20)
gateway_args=(-ombrix-endpoint "http://127.0.0.1:$port_up" -access-key-id benchkey
              -secret-access-key "$secret" -verbose=false)

start_gateway() {  # port log [extra-flag] [launcher...]; sets $started; gw_bin=B_BIN for B
  local port=$1 logf=$2 extra=${3:-}
  shift 3 || shift $#
  # A proxy from the environment would take the upstream traffic off loopback.
  env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY "$@" "${gw_bin:-$GATEWAY_BIN}" \
    "${gateway_args[@]}" -local-endpoint "127.0.0.1:$port" $extra >"$logf" 2>&1 &
  started=$!
  pids+=("$started")
  wait_port "$port" "$started" gateway "$logf" 60
}

paths=(direct nginx gateway)
declare -A url=([direct]="http://127.0.0.1:$port_up" [nginx]="http://127.0.0.1:$port_px"
                [gateway]="http://127.0.0.1:$port_gw")
declare -A pid

log "starting upstream nginx :$port_up, proxy nginx :$port_px, gateway :$port_gw (temp $tmp)"
start_nginx up "$port_up" "$(upstream_server "$port_up")"
pid[direct]=$started
start_nginx px "$port_px" "$(proxy_server "$port_px" "$port_up")"
pid[nginx]=$started
start_gateway "$port_gw" "$tmp/gateway.log"
pid[gateway]=$started
# A second gateway that checks upload checksums itself; only uploads go through it.
start_gateway "$port_vf" "$tmp/verify.log" "-checksum-mode verify"
pid[verify]=$started
url[verify]="http://127.0.0.1:$port_vf"
# The cost of observability: the same gateway counting metrics, and counting and logging.
start_gateway "$port_mx" "$tmp/metrics.log" "-metrics-endpoint 127.0.0.1:$port_mxa"
pid[metrics]=$started
url[metrics]="http://127.0.0.1:$port_mx"
start_gateway "$port_ob" "$tmp/observed.log" \
  "-metrics-endpoint 127.0.0.1:$port_oba -access-log $tmp/access.log"
pid[observed]=$started
url[observed]="http://127.0.0.1:$port_ob"
observed=(gateway metrics observed)
if [ "$RELAY" = 1 ]; then
  "$RELAY_BIN" "127.0.0.1:$port_relay" "http://127.0.0.1:$port_up" >"$tmp/relay.log" 2>&1 &
  pid[relay]=$!
  pids+=("${pid[relay]}")
  wait_port "$port_relay" "${pid[relay]}" relay "$tmp/relay.log"
  paths+=(relay)
  url[relay]="http://127.0.0.1:$port_relay"
fi
if [ -n "${B_BIN:-}" ]; then
  gw_bin=$B_BIN start_gateway "$port_b" "$tmp/b.log"
  pid[b]=$started
  paths+=(b)
  url[b]="http://127.0.0.1:$port_b"
  observed+=(b)  # its CPU time per request, beside the gateway's
fi

# The signing peers, in their own processes: the Go proxy, and nginx running the njs signer.
if [ "$PEERS" = 1 ]; then
  # The gateway forwards the client's hex payload hash under its own signature; the Go peer
  # cannot keep it, so it hashes the buffered body itself, its default. -unsigned-payload would
  # send the store a body no signature covers, which the gateway never does for such a request.
  go_args=(-listen "127.0.0.1:$port_go" -upstream "http://127.0.0.1:$port_up" -access-key benchkey
           -secret-key "$secret" -region us-east-1)
  "$tmp/go-sigv4-proxy" "${go_args[@]}" >"$tmp/go.log" 2>&1 &
  pid[go]=$!
  pids+=("${pid[go]}")
  wait_port "$port_go" "${pid[go]}" "Go peer" "$tmp/go.log"
  paths+=(go)
  url[go]="http://127.0.0.1:$port_go"

  NJS_WORKERS=$NGINX_WORKERS NJS_MODULE=$njs_module "$PEERS_DIR/njs-signer/make-conf.sh" \
    "$tmp/njs" "$port_njs" "127.0.0.1:$port_up" benchkey "$secret" >/dev/null
  # As many idle upstream connections as the nginx proxy keeps (it ships with 64): what is
  # compared is signing, not reconnecting at 256 client connections.
  sed -i 's/keepalive 64;/keepalive 256;/' "$tmp/njs/nginx.conf"
  njs_nginx=("$nginx_bin" -p "$tmp/njs" -e "$tmp/njs/error.log" -c "$tmp/njs/nginx.conf")
  if "${njs_nginx[@]}" -t -q >"$tmp/njs/test.log" 2>&1; then
    "${njs_nginx[@]}" >"$tmp/njs/stderr.log" 2>&1 &
    pid[njs]=$!
    pids+=("${pid[njs]}")
    wait_port "$port_njs" "${pid[njs]}" "njs signer" "$tmp/njs/stderr.log"
    paths+=(njs)
    url[njs]="http://127.0.0.1:$port_njs"
  else
    cat "$tmp/njs/test.log" >&2
    log "$nginx_bin cannot load $njs_module: the njs signer path is left out"
  fi
fi
npaths=${#paths[@]}
has_path() { [[ " ${paths[*]} " == *" $1 "* ]]; }

alive() {  # what
  local p rc
  for p in gateway verify metrics observed relay go b; do
    [ -n "${pid[$p]:-}" ] || continue
    kill -0 "${pid[$p]}" 2>/dev/null && continue
    wait "${pid[$p]}" && rc=0 || rc=$?
    untrack "${pid[$p]}"
    tail -20 "$tmp/$p.log" >&2
    die "$p exited (status $rc) during: $1"
  done
}

# --- memory --------------------------------------------------------------------------------------
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
procs() {  # path: the processes that count, for nginx its workers
  case $1 in
    direct | nginx | njs) ps -o pid= --ppid "${pid[$1]}" ;;
    *) echo "${pid[$1]}" ;;
  esac
}
mem() {  # path VmRSS|VmHWM; for nginx the sum over its workers
  local sum=0 w v
  for w in $(procs "$1"); do v=$(status_kib "$w" "$2"); sum=$((sum + ${v:-0})); done
  echo "$sum"
}

# The peak during the PUTs alone: VmHWM is reset before them, and what it held is kept for the
# whole-run peak.
declare -A hwm_before
reset_peak() {  # path; fails where the kernel refuses
  local w v
  v=$(mem "$1" VmHWM)
  ((v <= ${hwm_before[$1]:-0})) || hwm_before[$1]=$v
  for w in $(procs "$1"); do echo 5 2>/dev/null >"/proc/$w/clear_refs" || return 1; done
}

results=$tmp/results.txt
: >"$results"
: >"$tmp/errors.txt"
record() { echo "$*" >>"$results"; }

for p in "${paths[@]}"; do record mem idle "$p" - "kib=$(mem "$p" VmRSS)"; done

# --- correctness ---------------------------------------------------------------------------------
curl_() { curl -sS --noproxy '*' --fail --max-time 60 "$@"; }

check_path() {  # path
  local p=$1 f code key sum
  for f in 1k 8m; do
    curl_ -o "$tmp/got" "${url[$p]}/bench/$f" || die "GET /bench/$f through $p failed"
    cmp -s "$tmp/files/bench/$f" "$tmp/got" || die "/bench/$f through $p differs from the file"
  done
  for f in 1k:1024 empty:0; do
    code=$(curl_ -I -o /dev/null -w '%{http_code} %header{content-length}' \
      "${url[$p]}/bench/${f%:*}") || true
    [ "$code" = "200 ${f#*:}" ] || die "HEAD /bench/${f%:*} through $p: status, length $code"
  done
  # A small PUT lands whole at the upstream; the njs signer refuses every PUT.
  if [ "$p" != njs ]; then
    key=check-$p
    sum=$(sha256sum "$tmp/files/bench/1k" | cut -d' ' -f1)
    curl_ -o /dev/null -T "$tmp/files/bench/1k" -H "x-amz-content-sha256: $sum" \
      "${url[$p]}/up/$key" || die "PUT /up/$key through $p failed"
    cmp -s "$tmp/files/bench/1k" "$shm/up/$key" || die "PUT through $p did not land intact"
    rm -f "$shm/up/$key"
  fi
  alive "correctness check of $p"
}

check_streaming() {  # the gateway decodes, re-frames and re-signs a signed aws-chunked body
  local size=$((200 * 1024 + 17))
  python3 "$bench/upload_client.py" put "${url[gateway]}/up/check-stream" chunked "$size" 1 \
    >/dev/null || die "aws-chunked PUT through the gateway failed"
  python3 "$bench/upload_client.py" check "$shm/up/check-stream" chunked "$size" ||
    die "aws-chunked PUT through the gateway did not land as a re-signed copy of the payload"
  rm -f "$shm/up/check-stream"
}

log "checking every path"
for p in "${paths[@]}"; do check_path "$p"; done
check_streaming

# --- memory under idle connections and a long streaming upload -----------------------------------
hold_idle() {  # path
  local hp i
  rm -f "$tmp/ready" "$tmp/release"
  python3 "$bench/idle_conns.py" 127.0.0.1 "${url[$1]##*:}" /bench/1k "$IDLE_CONNS" \
    "$tmp/ready" "$tmp/release" 120 >"$tmp/idle-$1.txt" 2>&1 &
  hp=$!
  pids+=("$hp")
  for i in $(seq 600); do
    [ -e "$tmp/ready" ] && break
    kill -0 "$hp" 2>/dev/null || { cat "$tmp/idle-$1.txt" >&2; die "idle connections to $1 failed"; }
    sleep 0.1
  done
  [ -e "$tmp/ready" ] || die "opening $IDLE_CONNS connections to $1 took over 60 s"
  sleep 1
  local held
  held=$(mem "$1" VmRSS)
  touch "$tmp/release"
  wait "$hp" || { cat "$tmp/idle-$1.txt" >&2; die "idle holder for $1 failed"; }
  untrack "$hp"
  record mem held "$1" - "kib=$held" "$(cat "$tmp/idle-$1.txt")"
  alive "idle connections to $1"
}

stream_peak() {  # path: the highest VmRSS sampled every 0.1 s during one long aws-chunked upload
  local up peak=0 v n=0
  python3 "$bench/upload_client.py" put "${url[$1]}/up/stream" chunked $((STREAM_MIB << 20)) 1 \
    >"$tmp/stream-$1.txt" 2>&1 &
  up=$!
  pids+=("$up")
  while kill -0 "$up" 2>/dev/null; do
    v=$(mem "$1" VmRSS) || v=0
    ((v > peak)) && peak=$v
    n=$((n + 1))
    sleep 0.1
  done
  wait "$up" || { cat "$tmp/stream-$1.txt" >&2; die "streaming upload through $1 failed"; }
  untrack "$up"
  rm -f "$shm/up/stream"
  record mem stream "$1" - "kib=$peak" "samples=$n" "$(cat "$tmp/stream-$1.txt")"
  alive "streaming upload through $1"
}

log "holding $IDLE_CONNS idle keep-alive connections per path"
for p in "${paths[@]}"; do hold_idle "$p"; done
log "resident memory during a $STREAM_MIB MiB signed aws-chunked upload per path"
# Neither peer takes an aws-chunked upload: the Go one would store the framing, njs refuses PUT.
for p in "${paths[@]}"; do [[ $p == go || $p == njs ]] || stream_peak "$p"; done

# --- load ----------------------------------------------------------------------------------------
wrk_cmd() {  # conns object method seconds url-base -> the command line, one word per line
  local t=$THREADS timeout=10s
  ((t <= $1)) || t=$1
  [[ $2 == 1k || $2 == empty ]] || timeout=60s  # wrk counts a slow response again at every check
  printf '%s\n' env "WRK_METHOD=$3" wrk "-t$t" "-c$1" "-d$4s" --timeout "$timeout" --latency \
    -s "$bench/wrk_report.lua" "$5/bench/$2"
}

run_wrk() {  # test conns object method path round seconds
  local out=$tmp/wrk-$1-$5-$6.txt cmd
  mapfile -t cmd < <(wrk_cmd "$2" "$3" "$4" "$7" "${url[$5]}")
  [ "$6:$5" != 1:gateway ] || echo "${cmd[*]//$root\//}" >>"$tmp/commands.txt"
  "${cmd[@]}" >"$out" 2>&1 || { cat "$out" >&2; die "wrk $1 $5 failed"; }
  alive "wrk $1 round $6"
  [ "$6" = warmup ] && return
  grep -q '^RESULT ' "$out" || { cat "$out" >&2; die "no result from wrk $1 $5"; }
  record wrk "$1" "$5" "$6" "$(grep '^RESULT ' "$out" | cut -d' ' -f2-)"
  grep -E 'Non-2xx|Socket errors' "$out" | sed "s/^ */$1 $5 round $6: /" >>"$tmp/errors.txt" || true
}

cpu_ticks() {  # pid: user + system CPU time so far, in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

run_upload() {  # mode path round
  local out=$tmp/put-$1-$2-$3.txt t0= peak=0
  [ "$1" != hex ] || ! reset_peak "$2" || peak=1
  # The gateway's own CPU time per byte: the cores are shared with the client and the upstream.
  [[ $2 != gateway && $2 != b ]] || t0=$(cpu_ticks "${pid[$2]}")
  [ "$3:$2" != 1:gateway ] ||
    echo "python3 bench/upload_client.py put ${url[$2]}/up/put-$1 $1 $((UPLOAD_MIB << 20)) $UPLOAD_REPS" \
      >>"$tmp/commands.txt"
  python3 "$bench/upload_client.py" put "${url[$2]}/up/put-$1" "$1" $((UPLOAD_MIB << 20)) \
    "$UPLOAD_REPS" >"$out" 2>&1 || { cat "$out" >&2; die "PUT $1 through $2 failed"; }
  rm -f "$shm/up/put-$1"
  alive "PUT $1 round $3"
  [ "$peak" = 0 ] || record putmem "put-$1" "$2" "$3" "kib=$(mem "$2" VmHWM)"
  if [ -n "$t0" ]; then
    record putcpu "put-$1" "$2" "$3" "ticks=$(($(cpu_ticks "${pid[$2]}") - t0))" \
      "hz=$(getconf CLK_TCK)" "bytes=$((UPLOAD_MIB * UPLOAD_REPS << 20))"
  fi
  local line
  while read -r line; do record put "put-$1" "$2" "$3" "$line"; done <"$out"
}

# Tests in run order: name conns object method
tests=()
for c in $SMALL_CONNS; do tests+=("get-1k-c$c $c 1k GET" "head-c$c $c empty HEAD"); done
for o in 8m 256m; do for c in $LARGE_CONNS; do tests+=("get-$o-c$c $c $o GET"); done; done

log "warm-up ${WARMUP}s per path"
for p in "${paths[@]}"; do run_wrk warmup 64 1k GET "$p" warmup "$WARMUP"; done

for ((r = 1; r <= ROUNDS; r++)); do
  # Rotate the order so no path always runs first or last.
  order=()
  for ((i = 0; i < npaths; i++)); do order+=("${paths[$(((i + r - 1) % npaths))]}"); done
  log "round $r/$ROUNDS: ${order[*]}, ${DURATION}s per run"
  for t in "${tests[@]}"; do
    read -r name conns object method <<<"$t"
    for p in "${order[@]}"; do run_wrk "$name" "$conns" "$object" "$method" "$p" "$r" "$DURATION"; done
  done
  for p in "${order[@]}"; do [ "$p" = njs ] || run_upload hex "$p" "$r"; done
  for p in "${order[@]}"; do [[ $p == go || $p == njs ]] || run_upload chunked "$p" "$r"; done
  # The same upload through the verifying gateway, without a checksum and with a CRC32 trailer.
  for mode in unsigned crc32-trailer; do run_upload "$mode" verify "$r"; done
  # Small requests without and with metrics and the access log, back to back, several times:
  # the goal is a few percent, which single runs on shared cores cannot tell apart.
  for ((k = 0; k < OBS_REPS; k++)); do
    for ((i = 0; i < ${#observed[@]}; i++)); do
      p=${observed[$(((i + r + k - 1) % ${#observed[@]}))]}
      t0=$(cpu_ticks "${pid[$p]}")
      run_wrk obs-get-1k-c64 64 1k GET "$p" "$r" "$DURATION"
      record obscpu obs-get-1k-c64 "$p" "$r" "ticks=$(($(cpu_ticks "${pid[$p]}") - t0))" \
        "hz=$(getconf CLK_TCK)"
    done
  done
done
record access lines observed - "n=$(wc -l <"$tmp/access.log")" \
  "dropped=$(curl -sS "http://127.0.0.1:$port_oba/metrics" |
    awk '$1 == "tarvel_gw_access_log_dropped_lines_total" { print $2 + 0 }')"

sleep 1
for p in "${paths[@]}"; do
  record mem after "$p" - "kib=$(mem "$p" VmRSS)"
  v=$(mem "$p" VmHWM)
  ((v >= ${hwm_before[$p]:-0})) || v=${hwm_before[$p]}
  record mem hwm "$p" - "kib=$v"
done

# --- single-core SHA-256 -------------------------------------------------------------------------
log "openssl speed -evp sha256"
openssl speed -evp sha256 -bytes 65536 -seconds 3 >"$tmp/sha256.txt" 2>&1 ||
  { cat "$tmp/sha256.txt" >&2; die "openssl speed failed"; }
# The last line reads "sha256  <thousands of bytes per second>k".
sha_k=$(awk '/^sha256 / { v = $NF } END { sub(/k$/, "", v); print v }' "$tmp/sha256.txt")
[ -n "$sha_k" ] || { cat "$tmp/sha256.txt" >&2; die "no figure from openssl speed"; }
record sha256 openssl - - "kbps=$sha_k"

# --- instructions per request (callgrind) --------------------------------------------------------
get_loop() {  # port n: n 1 KiB GETs over one keep-alive connection
  python3 - "$1" "$2" <<'PY'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
for i in range(int(sys.argv[2])):
    c.request("GET", "/bench/1k")
    r = c.getresponse()
    if r.status != 200 or len(r.read()) != 1024:
        sys.exit(f"request {i}: status {r.status}")
PY
}

callgrind_ir() {  # path n; sets $ir, the instructions of one run serving n requests
  local p=$1 n=$2 out=$tmp/cg/$1-$2.out port
  local vg=(valgrind --tool=callgrind "--callgrind-out-file=$out")
  mkdir -p "$tmp/cg"
  case $p in
    # master_process off: one process does all the work, and SIGQUIT ends it cleanly.
    direct) port=$port_cg_up
            start_nginx "cg-up-$n" "$port" "$(upstream_server "$port")" "master_process off;" "${vg[@]}" ;;
    nginx)  port=$port_cg_px
            start_nginx "cg-px-$n" "$port" "$(proxy_server "$port" "$port_up")" "master_process off;" "${vg[@]}" ;;
    gateway) port=$port_cg_gw
             start_gateway "$port" "$tmp/cg/gateway-$n.log" -exit-endpoint "${vg[@]}" ;;
    b) port=$port_cg_gw
       gw_bin=$B_BIN start_gateway "$port" "$tmp/cg/b-$n.log" -exit-endpoint "${vg[@]}" ;;
    metrics) port=$port_cg_gw
             start_gateway "$port" "$tmp/cg/metrics-$n.log" \
               "-exit-endpoint -metrics-endpoint 127.0.0.1:$port_cg_admin" "${vg[@]}" ;;
    observed) port=$port_cg_gw
              start_gateway "$port" "$tmp/cg/observed-$n.log" \
                "-exit-endpoint -metrics-endpoint 127.0.0.1:$port_cg_admin -access-log $tmp/cg/access.log" \
                "${vg[@]}" ;;
  esac
  if ! get_loop "$port" "$n" >&2; then
    [ "$p" = b ] || die "GET loop against $p under callgrind failed"
    # Valgrind 3.19 hangs on a gateway on io_uring, deaf to SIGTERM: B gets no count then.
    kill -KILL "$started"
    wait "$started" || true
    untrack "$started"
    log "${B_NAME:-B} under callgrind served no request: no instruction count for it"
    ir=
    return 0
  fi
  if [ "$p" != direct ] && [ "$p" != nginx ]; then
    curl_ -o /dev/null "http://127.0.0.1:$port/ombrix/tarvel-gw/exit" || die "exit endpoint failed"
  else
    kill -QUIT "$started"
  fi
  wait "$started" || die "$p under callgrind ended with status $?"
  untrack "$started"
  ir=$(awk '/^totals:/ { t = $2 } /^summary:/ { s = $2 } END { print (t != "" ? t : s) }' "$out")
  [ -n "$ir" ] || die "no instruction count in $out"
  # Instructions spent in OpenSSL (SHA-256 for the gateway): valgrind's CPU has no SHA
  # extensions, so OpenSSL runs a path there that costs several times what it does natively.
  crypto=$(callgrind_annotate --threshold=100 "$out" 2>/dev/null |
    awk '/libcrypto\.so/ { gsub(",", "", $1); s += $1 } END { print s + 0 }')
}

log "instructions per request under callgrind ($CG_N1 and $CG_N2 GETs)"
for p in direct nginx gateway metrics observed $(has_path b && echo b); do
  callgrind_ir "$p" "$CG_N1"
  [ -n "$ir" ] || continue
  ir1=$ir crypto1=$crypto
  callgrind_ir "$p" "$CG_N2"
  record cpu ir "$p" - "n1=$CG_N1" "n2=$CG_N2" "ir1=$ir1" "ir2=$ir" \
    "crypto1=$crypto1" "crypto2=$crypto"
done

# --- report --------------------------------------------------------------------------------------
# The temp paths in the configs change per run; the report shows them as <tmp> and <shm>.
for d in up px njs; do
  [ -e "$tmp/$d/nginx.conf" ] || continue
  sed -e "s|$shm|<shm>|g" -e "s|$tmp|<tmp>|g" -e "s|$secret|<secret>|g" "$tmp/$d/nginx.conf" >"$tmp/$d.conf"
done

. "$root/bench/run_info.sh"
R_KERNEL=$(uname -r)
R_RAM_MIB=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
R_LOADAVG=$(cut -d' ' -f1-3 /proc/loadavg)
R_NGINX=$("$nginx_bin" -v 2>&1 | sed 's/.*: //')
R_WRK=$({ wrk -v 2>&1 || true; } | awk 'NR == 1 { print $2 }')
R_OPENSSL=$(openssl version)
R_VALGRIND=$(valgrind --version)
R_GATEWAY_BIN=${GATEWAY_BIN#"$root"/}
R_GATEWAY_CMD="$R_GATEWAY_BIN ${gateway_args[*]/$secret/<secret>} -local-endpoint 127.0.0.1:$port_gw"
R_B_BIN=${B_BIN:+${B_BIN#"$root"/}}
R_SECONDS=$(($(date +%s) - started_at))
R_GO_CMD= R_GO= R_NJS=
if has_path go; then
  R_GO_CMD="go-sigv4-proxy ${go_args[*]/$secret/<secret>}"
  R_GO=$(go version | awk '{ print $3 }')
fi
! has_path njs || R_NJS=$(dpkg-query -W -f '${Version}' libnginx-mod-http-js 2>/dev/null || echo unknown)
export R_DATE R_COMMIT R_DIRTY R_NPROC R_CPU R_KERNEL R_RAM_MIB R_LOADAVG R_NGINX R_WRK R_OPENSSL \
  R_VALGRIND R_GATEWAY_CMD R_SECONDS R_GO_CMD R_GO R_NJS R_B_BIN B_NAME
export DURATION ROUNDS WARMUP THREADS NGINX_WORKERS IDLE_CONNS UPLOAD_MIB UPLOAD_REPS STREAM_MIB QUICK OBS_REPS
export PATHS="${paths[*]}"

mkdir -p "$root/docs"
python3 "$bench/gateway_report.py" "$tmp" "$root/docs/performance.md" "$root/docs/performance-rps.png"
log "written docs/performance.md and docs/performance-rps.png in $(($(date +%s) - started_at)) s"
