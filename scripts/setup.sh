#!/usr/bin/env bash
# Installs the build and test dependencies from Debian's packages. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

# The build dependencies are the package's (debian/control's Build-Depends), so that a build
# by hand and the package's build need the same; debhelper-compat is debhelper's.
cd "$(dirname "$0")/.."
mapfile -t packages < <(
  sed -n '/^Build-Depends:/,/^[^ ]/{s/^Build-Depends://;/^[A-Z]/d;p}' debian/control |
    tr ',' '\n' | sed -e 's/(.*)//' -e 's/^ *//' -e 's/ *$//' -e '/^$/d' -e 's/^debhelper-compat$/debhelper/')

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Boost 1.74's headers next to 1.81's would let the compiler pick either.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: removing libboost1.74-dev (conflicts with Boost 1.81)" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y libboost1.74-dev
fi

scripts/install-missing.sh setup "${packages[@]}"
