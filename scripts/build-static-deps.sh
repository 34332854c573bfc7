#!/usr/bin/env bash
# Builds the third-party libraries that Debian ships only as shared objects (or with
# dependencies that do not link statically) as static archives from their Debian source
# packages, with only the features this program uses, into a cache keyed by architecture
# and source version:
#   build-static-deps.sh <amd64|arm64> [cache root]
# Result: <cache root>/static/<arch>/prefix/{include,lib}. OpenSSL, zlib and c-ares come
# from Debian's -dev packages of the target architecture, whose static archives link
# cleanly. The features of each library are chosen here and nowhere else.
set -euo pipefail

ARCH="$1"
ROOT="${2:-${ZV_BUILD_CACHE:-/var/cache/zorvane-build}}"
HERE="$(cd "$(dirname "$0")" && pwd)"
JOBS="${ZV_DEPS_JOBS:-$(nproc)}"

case "$ARCH" in
  amd64) TRIPLET=x86_64-linux-gnu ;;
  arm64) TRIPLET=aarch64-linux-gnu ;;
  *) echo "build-static-deps: unknown architecture $ARCH" >&2; exit 1 ;;
esac
HOST_TRIPLET="$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
CONF_HOST=()
if [ "$TRIPLET" != "$HOST_TRIPLET" ]; then
  export CC="$TRIPLET-gcc" AR="$TRIPLET-ar" RANLIB="$TRIPLET-ranlib"
  CONF_HOST=(--host="$TRIPLET")
fi
PREFIX="$ROOT/static/$ARCH/prefix"
WORK="$ROOT/static/$ARCH/work"
mkdir -p "$PREFIX/lib" "$PREFIX/include" "$WORK"
SYSLIB="/usr/lib/$TRIPLET"
export CFLAGS="-O2 -fPIC -ffunction-sections -fdata-sections"
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"

# Builds package <pkg> from its Debian source with configure arguments, once per version.
build() {
  local pkg="$1"; shift
  local src ver stamp
  src="$(bash "$HERE/fetch-debian-source.sh" "$pkg" "$ROOT/sources")"
  ver="$(basename "$src")"
  stamp="$PREFIX/.built-$ver"
  if [ -f "$stamp" ]; then echo "build-static-deps: $ver for $ARCH present"; return; fi
  echo "build-static-deps: building $ver for $ARCH"
  rm -rf "${WORK:?}/$ver"
  cp -a "$src" "$WORK/$ver"
  (
    cd "$WORK/$ver"
    [ -x configure ] || autoreconf -fi >/dev/null
    ./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" --disable-shared --enable-static \
      "${CONF_HOST[@]}" "$@" >"$WORK/$ver.configure.log" 2>&1 ||
      { tail -40 "$WORK/$ver.configure.log" >&2; exit 1; }
    make -j"$JOBS" >"$WORK/$ver.make.log" 2>&1 || { tail -40 "$WORK/$ver.make.log" >&2; exit 1; }
    make install >"$WORK/$ver.install.log" 2>&1 || { tail -40 "$WORK/$ver.install.log" >&2; exit 1; }
  )
  rm -rf "${WORK:?}/$ver"
  touch "$stamp"
}

# HTTP/2 for curl: the library alone.
build nghttp2 --enable-lib-only --disable-python-bindings

# curl: HTTP and HTTPS (OpenSSL), gzip (zlib), HTTP/2 (nghttp2), proxies from the
# environment, Unix sockets, names resolved through c-ares (a static executable has no
# NSS modules); every other protocol and library left out.
build curl --with-openssl --with-zlib --with-nghttp2="$PREFIX" --enable-ares \
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
  --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-ftp --disable-file --disable-manual --disable-docs --disable-ntlm --disable-ntlm-wb \
  --without-libpsl --without-libidn2 --without-brotli --without-zstd --without-librtmp \
  --without-libssh2 --without-libssh --without-gssapi --without-hyper --without-libgsasl \
  --without-nghttp3 --without-ngtcp2 --without-quiche --without-msh3 --enable-unix-sockets \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs

# jq's regular expressions.
build libonig
# jq: the library (no documentation, no tests of its own).
build jq --with-oniguruma="$PREFIX" --disable-docs --disable-maintainer-mode --disable-valgrind

# The archives Debian's -dev packages ship for the architecture, next to the others.
for a in libssl.a libcrypto.a libz.a libcares.a; do
  [ -f "$SYSLIB/$a" ] || { echo "build-static-deps: $SYSLIB/$a missing (install the -dev package for $ARCH)" >&2; exit 1; }
done
echo "build-static-deps: $ARCH libraries in $PREFIX"
