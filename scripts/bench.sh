#!/usr/bin/env bash
# Runs every benchmark binary of the build.
set -euo pipefail
BUILD="${1:-build}"
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
