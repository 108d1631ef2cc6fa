#!/usr/bin/env bash
# Installs what the end-to-end tests need: a Ceph RADOS Gateway to stand in for the upstream
# store, and real S3 clients. Safe to run again: it only calls apt-get and npm when something
# is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  ceph-mon ceph-osd radosgw ceph-common
  awscli python3-boto3 python3-yaml s3cmd rclone openssl ca-certificates curl prometheus haproxy
)

# Any node will do (a newer one may already be there from elsewhere); only fall back to Debian's.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
scripts/install-missing.sh setup-e2e "${packages[@]}"

# The JS SDK comes from npm, pinned by the lock file.
js=tests/e2e/js
if [ ! -f "$js/node_modules/@aws-sdk/client-s3/package.json" ] ||
   [ "$js/package-lock.json" -nt "$js/node_modules/.package-lock.json" ]; then
  echo "setup-e2e: installing the JS SDK into $js" >&2
  (cd "$js" && npm ci --no-audit --no-fund --loglevel=error)
fi
