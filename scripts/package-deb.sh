#!/usr/bin/env bash
# Builds the Debian package of one zorvane-agent executable:
#   package-deb.sh <executable> <arch: amd64|arm64> <output folder>
# The package holds the program (as dpkg keeps it, under /usr/lib/zorvane-agent), the
# systemd unit, the start-up helper and the default settings (a conffile). The version is
# the one stamped into the executable.
set -euo pipefail

exe="$1" arch="$2" out="$3"
here="$(cd "$(dirname "$0")/.." && pwd)"
rel="$here/tools/release"

version="$(grep -a -o 'ZV-VERSION-STAMP:[0-9A-Za-z.+~-]*' "$exe" | head -n 1 | cut -d: -f2)"
if [ -z "$version" ]; then
  echo "package-deb: no version stamp in $exe" >&2
  exit 1
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
umask 022
install -d "$root/DEBIAN" "$root/usr/lib/zorvane-agent" "$root/lib/systemd/system" \
  "$root/etc/zorvane-agent" "$root/usr/share/doc/zorvane-agent" "$root/usr/share/lintian/overrides"
install -m 0755 "$exe" "$root/usr/lib/zorvane-agent/zorvane-agent"
# Symbols are no use on a box; the embedded files are data and stay.
"${STRIP:-strip}" --strip-unneeded "$root/usr/lib/zorvane-agent/zorvane-agent"
install -m 0755 "$rel/prepare" "$root/usr/lib/zorvane-agent/prepare"
install -m 0644 "$rel/zorvane-agent.service" "$root/lib/systemd/system/zorvane-agent.service"
install -m 0644 "$rel/settings.yaml" "$root/etc/zorvane-agent/settings.yaml"
install -m 0644 "$here/README.md" "$root/usr/share/doc/zorvane-agent/README.md"
install -m 0644 "$rel/copyright" "$root/usr/share/doc/zorvane-agent/copyright"
printf 'zorvane-agent (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- zorvane developers <dev@zorvane.invalid>  %s\n' \
  "$version" "$version" "$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(date +%s)}")" |
  gzip -9n > "$root/usr/share/doc/zorvane-agent/changelog.Debian.gz"
install -m 0644 "$rel/lintian-overrides" "$root/usr/share/lintian/overrides/zorvane-agent"
for s in postinst prerm postrm; do install -m 0755 "$rel/$s" "$root/DEBIAN/$s"; done
echo /etc/zorvane-agent/settings.yaml > "$root/DEBIAN/conffiles"

# A static executable needs nothing; a dynamic one the C library and what it loads on use.
depends=""
if readelf -d "$exe" 2>/dev/null | grep -q NEEDED; then
  depends="Depends: libc6 (>= 2.36), libcurl4, libjq1, libc-ares2"$'\n'
fi
size_kib="$(du -k -s "$root" | cut -f1)"
cat > "$root/DEBIAN/control" <<CONTROL
Package: zorvane-agent
Version: $version
Architecture: $arch
Maintainer: zorvane developers <dev@zorvane.invalid>
Installed-Size: $size_kib
${depends}Section: admin
Priority: optional
Homepage: https://zorvane.invalid/
Description: device-management agent for edge boxes
 Identifies the box to its management platform, keeps a session to the best
 management server, applies the box's desired configuration through an embedded
 shell, and serves a local admin page. Runs under systemd as zorvane-agent.
CONTROL

mkdir -p "$out"
deb="$out/zorvane-agent_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
