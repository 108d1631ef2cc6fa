#!/usr/bin/env bash
# Builds the Debian package into build/packages/ (tarvel-gw_<version>_<arch>.deb, with its
# debug symbols, .buildinfo and .changes) and checks it with lintian: an error fails, warnings
# are shown. The binary comes from build/, the plain build, which is reused when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
missing=()
for p in dpkg-dev build-essential fakeroot lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "package: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

dpkg-buildpackage -b -us -uc

# dpkg-buildpackage writes beside the source tree; the results belong to the build.
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
out=build/packages
mkdir -p "$out"
for f in "tarvel-gw_${version}_${arch}.deb" "tarvel-gw-dbgsym_${version}_${arch}.deb" \
         "tarvel-gw_${version}_${arch}.buildinfo" "tarvel-gw_${version}_${arch}.changes"; do
  mv -f "../$f" "$out/"
done

lintian --fail-on error --display-info --no-tag-display-limit "$out/tarvel-gw_${version}_${arch}.changes"
echo "package: $out/tarvel-gw_${version}_${arch}.deb"
