#!/usr/bin/env bash
# The Debian package of the built executable: its files and modes, the conffile, the
# control fields, the unit as systemd reads it, and lintian without errors.
#   package_test.sh <zorvane-agent executable> <static|dynamic>
set -euo pipefail
exe="$1" linking="${2:-dynamic}"
here="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

case "$(uname -m)" in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; *) arch="$(uname -m)" ;; esac
deb="$(bash "$here/scripts/package-deb.sh" "$exe" "$arch" "$tmp/dist")"
[ -f "$deb" ] || fail "no package written"
version="$("$exe" --version | awk '{print $NF}')"
[ "$(basename "$deb")" = "zorvane-agent_${version}_${arch}.deb" ] || fail "package name $(basename "$deb") for version $version"

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$tmp/control"
# Every file with its mode and owner.
expect="$tmp/expect" got="$tmp/got"
cat > "$expect" <<LIST
-rw-r--r-- root/root ./etc/zorvane-agent/settings.yaml
-rw-r--r-- root/root ./lib/systemd/system/zorvane-agent.service
-rwxr-xr-x root/root ./usr/lib/zorvane-agent/prepare
-rwxr-xr-x root/root ./usr/lib/zorvane-agent/zorvane-agent
-rw-r--r-- root/root ./usr/share/doc/zorvane-agent/README.md
-rw-r--r-- root/root ./usr/share/doc/zorvane-agent/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/zorvane-agent/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/zorvane-agent
LIST
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3 > "$got"
diff -u "$expect" "$got" || fail "package contents differ"
[ "$(cat "$tmp/control/conffiles")" = "/etc/zorvane-agent/settings.yaml" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
grep -qx "Package: zorvane-agent" "$tmp/control/control" || fail "control: no package name"
grep -qx "Version: $version" "$tmp/control/control" || fail "control: version is not $version"
grep -qx "Architecture: $arch" "$tmp/control/control" || fail "control: architecture is not $arch"
for s in postinst prerm postrm; do [ -x "$tmp/control/$s" ] || fail "$s missing"; sh -n "$tmp/control/$s"; done
sh -n "$root/usr/lib/zorvane-agent/prepare"

# The packaged program runs and is the one that was given, less its symbols.
[ "$("$root/usr/lib/zorvane-agent/zorvane-agent" osarch)" = "$("$exe" osarch)" ] || fail "packaged program does not run"
[ "$("$root/usr/lib/zorvane-agent/zorvane-agent" --version)" = "$("$exe" --version)" ] || fail "packaged version differs"

# A static build has no loader and no shared library.
if [ "$linking" = static ]; then
  ! readelf -d "$exe" 2>&1 | grep -q NEEDED || fail "static executable needs shared libraries"
  ! readelf -l "$exe" | grep -q INTERP || fail "static executable names a loader"
  file "$exe" | grep -q "statically linked" || fail "file: $(file "$exe")"
  grep -q "^Depends:" "$tmp/control/control" && fail "a static package depends on libraries"
  python3 "$here/scripts/exe-sizes.py" "$root/usr/lib/zorvane-agent/zorvane-agent" 12 "$exe.map"
fi

# The unit as systemd reads it, with its programs where this root has them.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir "$tmp/unit"
  sed -e "s|/opt/.zorvane/bin/zorvane-agent|$root/usr/lib/zorvane-agent/zorvane-agent|" \
      -e "s|/usr/lib/zorvane-agent/prepare|$root/usr/lib/zorvane-agent/prepare|" \
      "$root/lib/systemd/system/zorvane-agent.service" > "$tmp/unit/zorvane-agent.service"
  out="$(systemd-analyze verify --man=no "$tmp/unit/zorvane-agent.service" 2>&1)" || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
  grep -qx "Type=notify" "$tmp/unit/zorvane-agent.service" || fail "unit is not Type=notify"
else
  echo "systemd-analyze not available: unit not verified"
fi

report="$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)"
echo "$report"
if echo "$report" | grep -q '^E:'; then fail "lintian reports errors"; fi
echo "package ok: $(basename "$deb")"
