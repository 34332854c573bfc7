#!/usr/bin/env bash
# Builds the static agent and its Debian package for this machine's architecture into
# dist/, and prints the executable's size and parts against its budget.
#   release.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
cmake --build "$build" --target zorvane-agent
if readelf -d "$build/zorvane-agent" 2>/dev/null | grep -q NEEDED; then
  echo "release: $build/zorvane-agent is not static (configure with -DZV_STATIC=ON, as make does)" >&2
  exit 1
fi
arch="$(dpkg --print-architecture)"
mkdir -p "$here/dist"
out="$here/dist/zorvane-agent-linux-$arch"
cp "$build/zorvane-agent" "$out"
strip --strip-unneeded "$out"
[ -f "$build/zorvane-agent.map" ] && cp "$build/zorvane-agent.map" "$out.map"
bash "$here/scripts/package-deb.sh" "$build/zorvane-agent" "$arch" "$here/dist"
python3 "$here/scripts/exe-sizes.py" "$out" 12
file "$out"
ls -l "$here/dist"
