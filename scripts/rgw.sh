#!/usr/bin/env bash
# A throwaway Ceph RADOS Gateway on loopback: one monitor, one in-memory OSD, one radosgw,
# all state and logs under DIR. It stands in for the upstream S3 store in end-to-end tests.
#   scripts/rgw.sh start DIR   start it, create a user, write DIR/env (sourceable)
#   scripts/rgw.sh stop DIR    stop the daemons this script started under DIR
#   scripts/rgw.sh check DIR   quick by-hand check of the store with the Debian aws cli
set -euo pipefail

usage() { echo "usage: $0 start|stop|check DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
conf=$dir/ceph.conf
daemons=(radosgw osd mon) # stop order

die() {
  echo "rgw: $*" >&2
  [ "$cmd" = start ] && do_stop
  for f in "$dir"/log/*.log "$dir"/log/*.out; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 15 "$f" >&2; }
  done
  exit 1
}

# True when the pid in DIR/NAME.pid is alive and is one of ours (a recycled pid is not).
ours() {
  local f=$dir/$1.pid pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f")
  [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$conf"
}

stop_one() {
  local name=$1 pid i
  if ours "$name"; then
    pid=$(cat "$dir/$name.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "rgw: $name ($pid) ignored TERM, killing" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  rm -f "$dir/$name.pid"
}

do_stop() {
  for d in "${daemons[@]}"; do stop_one "$d"; done
}

# Runs a daemon in the foreground of a background job, so $! is the daemon itself.
spawn() {
  local name=$1; shift
  "$@" -f -c "$conf" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
}

free_ports() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

make_certs() {
  local c=$dir/tls
  mkdir -p "$c"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -subj /CN=tarvel-e2e-ca -keyout "$c/ca.key" -out "$c/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=127.0.0.1 -keyout "$c/server.key" -out "$c/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$c/ext"
  openssl x509 -req -in "$c/server.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial \
    -days 7 -extfile "$c/ext" -out "$c/server.pem" 2>/dev/null
}

do_start() {
  local t0 mon_port http_port https_port fsid osd_uuid access secret i
  t0=$EPOCHREALTIME
  [[ $dir =~ ^[A-Za-z0-9_./-]+$ ]] || { echo "rgw: DIR must be a plain path: $dir" >&2; exit 2; }
  for d in "${daemons[@]}"; do
    ours "$d" && { echo "rgw: already running under $dir (stop it first)" >&2; exit 1; }
  done
  rm -rf "${dir:?}"/{mon,osd,log,run,tls} "$dir/env" "$dir/monmap"
  mkdir -p "$dir"/{mon,osd,log,run}
  read -r mon_port http_port https_port <<<"$(free_ports 3)"
  fsid=$(cat /proc/sys/kernel/random/uuid)
  make_certs

  cat >"$conf" <<CONF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
ms_bind_msgr1 = false
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
# No cephx: nothing to provision. crc mode, or radosgw waits for the monitor forever.
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc
keyring = /dev/null
run_dir = $dir/run
admin_socket = $dir/run/\$name.asok
log_file = $dir/log/\$name.log
mon_cluster_log_file = $dir/log/cluster.log
crash_dir = $dir/run/crash
# One copy, one placement group per pool: a single in-memory OSD, fast to get ready.
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 1
osd_pool_default_pgp_num = 1
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
paxos_propose_interval = 0.1
mon_data_avail_crit = 0
mon_data_avail_warn = 0

[mon]
mon_data = $dir/mon
mon_initial_members = a

[osd]
osd_data = $dir/osd
osd_objectstore = memstore
memstore_device_bytes = 2147483648
osd_check_max_object_name_len_on_startup = false

[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$http_port ssl_endpoint=127.0.0.1:$https_port ssl_certificate=$dir/tls/server.pem ssl_private_key=$dir/tls/server.key
# SSE-C over plain HTTP too (the gateway may talk to the store without TLS).
rgw_crypt_require_ssl = false
rgw_dns_name =
rgw_enable_usage_log = false
rgw_thread_pool_size = 64
CONF

  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mkfs.out" 2>&1 ||
    die "ceph-mon --mkfs failed"
  spawn mon ceph-mon -i a

  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  timeout 30 ceph -c "$conf" osd new "$osd_uuid" >"$dir/log/osd-new.out" 2>&1 ||
    die "monitor did not answer (ceph osd new)"
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/mkfs.out" 2>&1 ||
    die "ceph-osd --mkfs failed"
  spawn osd ceph-osd -i 0
  spawn radosgw radosgw -n client.rgw

  # radosgw creates its pools and opens its ports once the OSD is up.
  for ((i = 0; i < 600; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
    for d in "${daemons[@]}"; do ours "$d" || die "$d exited"; done
    sleep 0.1
  done
  ((i < 600)) || die "radosgw did not answer on port $http_port within 60 s"

  access=$(openssl rand -hex 10 | tr a-f A-F)
  secret=$(openssl rand -base64 30)
  radosgw-admin -c "$conf" user create --uid=e2e --display-name=e2e \
    --access-key="$access" --secret-key="$secret" >"$dir/log/user.out" 2>&1 ||
    die "radosgw-admin user create failed"

  # Plain KEY=value lines (no quoting needed: hex, base64 and checked paths), so tests in any
  # language can read them as well as a shell can source them.
  cat >"$dir/env" <<ENV
RGW_ENDPOINT=http://127.0.0.1:$http_port
RGW_HTTPS_ENDPOINT=https://127.0.0.1:$https_port
RGW_CA_FILE=$dir/tls/ca.pem
RGW_ACCESS_KEY=$access
RGW_SECRET_KEY=$secret
RGW_REGION=us-east-1
RGW_CEPH_CONF=$conf
ENV

  # The user is there once a signed request goes through.
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" -u "$access:$secret" \
      -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$http_port/" && break
    sleep 0.1
  done
  ((i < 100)) || die "signed request as the new user failed"
  echo "rgw: up in $(awk "BEGIN{printf \"%.1f\", $EPOCHREALTIME - $t0}") s; env in $dir/env" >&2
}

do_check() {
  [ -f "$dir/env" ] || die "no $dir/env: start it first"
  # shellcheck disable=SC1091
  . "$dir/env"
  local b=check-$RANDOM
  t=$(mktemp -d)
  trap 'rm -rf "${t:-}"' EXIT
  export AWS_ACCESS_KEY_ID=$RGW_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$RGW_SECRET_KEY \
    AWS_DEFAULT_REGION=$RGW_REGION AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
  head -c 21000000 /dev/urandom >"$t/big"
  head -c 32 /dev/urandom >"$t/key"
  for ep in "$RGW_ENDPOINT" "$RGW_HTTPS_ENDPOINT"; do
    local a=(/usr/bin/aws --endpoint-url "$ep" --ca-bundle "$RGW_CA_FILE")
    "${a[@]}" s3 mb "s3://$b" >/dev/null
    "${a[@]}" s3 cp "$t/big" "s3://$b/big" --only-show-errors # multipart above 8 MiB
    "${a[@]}" s3 cp "s3://$b/big" "$t/back" --only-show-errors
    cmp "$t/big" "$t/back"
    "${a[@]}" s3 ls "s3://$b" | grep -q ' big$'
    "${a[@]}" s3 cp "$t/key" "s3://$b/secret" --sse-c AES256 --sse-c-key "fileb://$t/key" --only-show-errors
    "${a[@]}" s3 cp "s3://$b/secret" "$t/back" --sse-c AES256 --sse-c-key "fileb://$t/key" --only-show-errors
    cmp "$t/key" "$t/back"
    if "${a[@]}" s3 cp "s3://$b/secret" "$t/back" --only-show-errors 2>/dev/null; then
      die "SSE-C object readable without its key over $ep"
    fi
    "${a[@]}" s3 rm "s3://$b" --recursive --only-show-errors
    "${a[@]}" s3 rb "s3://$b" >/dev/null
    echo "rgw: check passed over $ep" >&2
  done
}

case $cmd in
  start) do_start ;;
  stop) do_stop ;;
  check) do_check ;;
  *) usage ;;
esac
