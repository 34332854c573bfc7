#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into a cache directory outside the
# repository (the embedded BusyBox, the third-party libraries of a static build). The
# machine's apt configuration is left alone: a private sources list (the machine's Debian
# sources, as deb-src) and private lists/cache directories are handed to apt-get with -o
# options, shared by every package fetched into the same cache root.
# Usage: fetch-debian-source.sh <source package> <cache-dir>
# The source ends up in <cache-dir>/src/<package>-<upstream version>/. Idempotent: does
# nothing when already unpacked; prints the source folder on its last line.
set -euo pipefail

PKG="$1"
CACHE="$2"
APTROOT="$(dirname "$CACHE")"

# An unpacking counts once it has finished: the marker is written last.
found() { compgen -G "$CACHE/src/$PKG-*/.zv-unpacked" >/dev/null; }
if found; then
  echo "fetch-debian-source: $PKG present in $CACHE/src" >&2
  dirname "$(compgen -G "$CACHE/src/$PKG-*/.zv-unpacked" | head -n 1)"
  exit 0
fi

APTDIR="$APTROOT/apt"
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
  echo "fetch-debian-source: no Debian apt source configured on this machine" >&2
  exit 1
fi

APT_OPTS=(
  -o "Dir::Etc::SourceList=$APTDIR/sources.list"
  -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists"
  -o "Dir::Cache=$APTDIR/cache"
)

# One index update per day for all packages of this cache root.
if [ -z "$(find "$APTDIR/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null | head -n 1)" ]; then
  echo "fetch-debian-source: updating private source index in $APTDIR" >&2
  apt-get "${APT_OPTS[@]}" update -qq
fi
cd "$CACHE/src"
# An unpacking that stopped half-way would make dpkg-source refuse the directory.
rm -rf "$CACHE/src/$PKG"-*/
# The newest version first; a mirror that lacks it (a security update not mirrored yet)
# leaves the older ones of the suite.
fetched=""
for v in "" $(apt-cache "${APT_OPTS[@]}" showsrc "$PKG" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -r -V -u); do
  if apt-get "${APT_OPTS[@]}" source -qq "$PKG${v:+=$v}" >&2; then fetched=1; break; fi
  rm -rf "$CACHE/src/$PKG"-*/
done
[ -n "$fetched" ] || { echo "fetch-debian-source: no version of $PKG could be fetched" >&2; exit 1; }
dir="$(compgen -G "$CACHE/src/$PKG-*/" | head -n 1 || true)"
if [ -z "$dir" ]; then
  echo "fetch-debian-source: unpacked source of $PKG not found in $CACHE/src" >&2
  exit 1
fi
touch "$dir/.zv-unpacked"
echo "fetch-debian-source: $PKG unpacked into $CACHE/src" >&2
compgen -G "$CACHE/src/$PKG-*/" | head -n 1 | sed 's|/$||'
