#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway. The gateway does not serve yet, so
# this shows its options.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh
exec build/tarvel-gw -h
