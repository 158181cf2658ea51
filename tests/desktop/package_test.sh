#!/bin/sh
# Unpacks the .deb of the build folder (or the one TULVEX_DEB names) into a temporary root
# and runs the self-test of the tulvex-desktop inside it with a temporary home. Exit 77 (skipped) when no package was built
# (`make package`, or `cpack` in the build folder).
set -eu
build=$1
version=$2
deb=${TULVEX_DEB:-$(ls "$build"/tulvex_"$version"_*.deb 2>/dev/null | head -n 1 || true)}
if [ -z "$deb" ]; then
  echo "skipped: no tulvex_${version}_*.deb in $build (run \`make package\` or cpack there)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root/install"
for f in usr/bin/tulvex usr/bin/tulvex-desktop usr/share/tulvex/ui/status.html \
         usr/share/applications/tulvex.desktop usr/share/icons/hicolor/64x64/apps/tulvex.png; do
  [ -e "$root/install/$f" ] || { echo "missing in the package: $f"; exit 1; }
done
grep -q '^Exec=tulvex-desktop$' "$root/install/usr/share/applications/tulvex.desktop"
mkdir "$root/home"
HOME="$root/home" TULVEX_HOST_URL= "$root/install/usr/bin/tulvex-desktop" --selftest
grep -q '^SELFTEST PASSED$' "$root/home/.tulvex/selftest.txt"
echo "package $deb: self-test passed from the unpacked root"
