#!/usr/bin/env bash
# Builds the Debian package into build/packages/ (tarvel-gw_<version>_<arch>.deb, with its
# debug symbols, .buildinfo and .changes) and checks it with lintian: an error fails, warnings
# are shown. The binary comes from build/, the plain build, which is reused when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

scripts/install-missing.sh package dpkg-dev build-essential fakeroot lintian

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
