#!/usr/bin/env bash
# Builds the agent and its Debian package for this machine's architecture into dist/.
#   release.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
cmake --build "$build" --target zorvane-agent
case "$(uname -m)" in x86_64) arch=amd64 ;; aarch64) arch=arm64 ;; *) arch="$(uname -m)" ;; esac
mkdir -p "$here/dist"
cp "$build/zorvane-agent" "$here/dist/zorvane-agent-linux-$arch"
bash "$here/scripts/package-deb.sh" "$build/zorvane-agent" "$arch" "$here/dist"
ls -l "$here/dist"
