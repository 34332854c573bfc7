#!/bin/sh
# Configures and builds BusyBox out of tree: the default configuration, linked statically.
# Usage: build-busybox.sh <source-dir> <build-dir> <jobs> [cross-compile-prefix]
set -eu
src=$1 out=$2 jobs=$3 cross=${4:-}
# The outer build's jobserver must not leak into this make.
unset MAKEFLAGS MFLAGS MAKELEVEL
mkdir -p "$out"
make -s -C "$src" O="$out" CROSS_COMPILE="$cross" defconfig >/dev/null
sed -i 's/^# CONFIG_STATIC is not set$/CONFIG_STATIC=y/' "$out/.config"
yes '' | make -s -C "$out" CROSS_COMPILE="$cross" oldconfig >/dev/null
grep -qx 'CONFIG_STATIC=y' "$out/.config"
make -s -C "$out" CROSS_COMPILE="$cross" -j"$jobs" busybox
