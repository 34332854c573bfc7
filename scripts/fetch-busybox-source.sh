#!/usr/bin/env bash
# Fetches and unpacks Debian's busybox source package for the embedded tool set.
# Usage: fetch-busybox-source.sh [cache-dir]   (default: $ZV_BUSYBOX_CACHE or
# /var/cache/zorvane-build/busybox). Idempotent.
set -euo pipefail
CACHE="${1:-${ZV_BUSYBOX_CACHE:-/var/cache/zorvane-build/busybox}}"
bash "$(dirname "$0")/fetch-debian-source.sh" busybox "$CACHE" >/dev/null
