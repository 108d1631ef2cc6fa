#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway local S3 store (Ceph RADOS Gateway on
# loopback) and the gateway in front of it, with the store's keys in a credentials file and an
# SSE-C key, then prints what to type next. Ctrl-C stops both.
#   TARVEL_DEMO_PORT   the gateway's port (default 9000)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/setup-e2e.sh
scripts/build.sh tarvel-gw

port=${TARVEL_DEMO_PORT:-9000}
state=$(mktemp -d /tmp/tarvel-demo-XXXXXX)
gw=
cleanup() {
  [ -n "$gw" ] && kill "$gw" 2>/dev/null && wait "$gw" 2>/dev/null
  scripts/rgw.sh stop "$state/store" || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/rgw.sh start "$state/store"
set -a
. "$state/store/env"
set +a

# The gateway alone holds the store's keys and the encryption key.
(
  umask 077
  head -c 32 /dev/urandom >"$state/sse.key"
  printf 'static:\n  access_key_id: "%s"\n  secret_access_key: "%s"\n' \
    "$RGW_ACCESS_KEY" "$RGW_SECRET_KEY" >"$state/creds.yaml"
)

build/tarvel-gw --local-endpoint "127.0.0.1:$port" \
  --ombrix-endpoint "$RGW_HTTPS_ENDPOINT" --ombrix-cacert-file "$RGW_CA_FILE" \
  --creds-file "$state/creds.yaml" --sse-file "$state/sse.key" --exit-endpoint &
gw=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$gw" 2>/dev/null || { echo "demo: the gateway did not start" >&2; exit 1; }
  sleep 0.1
done

cat <<EOT


tarvel-gw listens on http://127.0.0.1:$port and forwards to the store at $RGW_HTTPS_ENDPOINT,
re-signing every request with the store's keys and encrypting objects with its SSE-C key.
Clients may use any keys. In another terminal, try:

  export AWS_ACCESS_KEY_ID=anything AWS_SECRET_ACCESS_KEY=anything AWS_DEFAULT_REGION=us-east-1
  aws --endpoint-url http://127.0.0.1:$port s3 mb s3://demo
  aws --endpoint-url http://127.0.0.1:$port s3 cp README.md s3://demo/
  aws --endpoint-url http://127.0.0.1:$port s3 ls s3://demo

Ctrl-C here stops the gateway and the store (or: curl http://127.0.0.1:$port/ombrix/tarvel-gw/exit).
EOT
wait "$gw"
