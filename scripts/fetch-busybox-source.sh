#!/usr/bin/env bash
# Fetches and unpacks Debian's busybox source package into a cache directory outside the
# repository, for the embedded tool set. The machine's apt configuration is left alone:
# a private sources list (the machine's Debian sources, as deb-src) and private
# lists/cache directories are handed to apt-get with -o options.
# Usage: fetch-busybox-source.sh [cache-dir]   (default: $ZV_BUSYBOX_CACHE or
# /var/cache/zorvane-build/busybox). Idempotent: does nothing when already unpacked.
set -euo pipefail

CACHE="${1:-${ZV_BUSYBOX_CACHE:-/var/cache/zorvane-build/busybox}}"

if compgen -G "$CACHE/src/busybox-*/Makefile" >/dev/null; then
  echo "fetch-busybox-source: present in $CACHE/src"
  exit 0
fi

APTDIR="$CACHE/apt"
mkdir -p "$APTDIR/sources.list.d" "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$CACHE/src"
: >"$APTDIR/sources.list"
SRCFILE="$APTDIR/sources.list.d/debian-src.sources"
: >"$SRCFILE"

# deb822 stanzas (*.sources): keep those that point at a Debian archive, as deb-src.
emit_deb822() {
  awk '
    function flush() {
      if (uris ~ /debian/ && types ~ /(^|[ \t])deb([ \t]|$)/) {
        print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
        print "Components: " comps
        if (signed != "") print "Signed-By: " signed
        print ""
      }
      types = uris = suites = comps = signed = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^Types:/      { sub(/^Types:[ \t]*/, "");      types = $0; next }
    /^URIs:/       { sub(/^URIs:[ \t]*/, "");       uris = $0; next }
    /^Suites:/     { sub(/^Suites:[ \t]*/, "");     suites = $0; next }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0; next }
    /^Signed-By:/  { sub(/^Signed-By:[ \t]*/, "");  signed = $0; next }
    END { flush() }
  ' "$1"
}

# One-line format (sources.list, *.list): "deb [opts] uri suite comp..." -> "deb-src ...".
emit_oneline() {
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+([^[:space:]]*debian[^[:space:]]*)[[:space:]]+(.*)$/deb-src\1 \2 \3/p' "$1"
}

ONELINE="$APTDIR/sources.list.d/debian-src.list"
: >"$ONELINE"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && emit_deb822 "$f" >>"$SRCFILE"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && emit_oneline "$f" >>"$ONELINE"
done
if [ ! -s "$SRCFILE" ] && [ ! -s "$ONELINE" ]; then
  echo "fetch-busybox-source: no Debian apt source configured on this machine" >&2
  exit 1
fi

APT_OPTS=(
  -o "Dir::Etc::SourceList=$APTDIR/sources.list"
  -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists"
  -o "Dir::Cache=$APTDIR/cache"
)

echo "fetch-busybox-source: updating private source index in $APTDIR"
apt-get "${APT_OPTS[@]}" update -qq
cd "$CACHE/src"
# An unpacking that stopped half-way would make dpkg-source refuse the directory.
rm -rf "$CACHE"/src/busybox-*/
apt-get "${APT_OPTS[@]}" source -qq busybox
compgen -G "$CACHE/src/busybox-*/Makefile" >/dev/null || {
  echo "fetch-busybox-source: unpacked source not found in $CACHE/src" >&2
  exit 1
}
echo "fetch-busybox-source: unpacked into $CACHE/src"
