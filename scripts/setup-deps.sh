#!/usr/bin/env bash
# Installs every build and test dependency of zorvane-agent with apt-get.
# This is the only list of dependencies; it skips packages that are already installed.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config dpkg-dev python3
  # libraries
  libcli11-dev libexpected-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libyaml-cpp-dev libtomlplusplus-dev libmsgpack-cxx-dev libjq-dev libonig-dev
  libcurl4-openssl-dev libc-ares-dev libcpp-httplib-dev libssl-dev zlib1g-dev
  # embedded shell; BusyBox source unpacking and build (libc6-dev: static libc)
  bash-static bzip2 xz-utils libc6-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # admin page browser test (tests/browser): the browser, and a CJK font so its screenshots are legible
  chromium fonts-wqy-microhei
  # the Debian package and its checks (tests/release)
  lintian dpkg-dev binutils file
  # the static executable: third-party libraries built from their Debian sources; and the
  # compiler cache
  autoconf automake libtool ccache
  # benchmark peers: the process manager's, the downloader's
  supervisor curl
  # upgrade signing tests and tools/ (keys and signatures)
  openssl
  # protocol interop tests (Go reference libraries, built offline)
  golang-go golang-github-hashicorp-yamux-dev golang-github-vmihailenco-msgpack.v5-dev
)
# Node runs the browser test driver; an existing node (any origin) is kept.
if ! command -v node >/dev/null 2>&1; then PKGS+=(nodejs npm); fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-deps: all ${#PKGS[@]} packages present"
else
  echo "setup-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's busybox source package, unpacked once into a cache outside the repository.
$SUDO bash "$(dirname "$0")/fetch-busybox-source.sh"

# The static libraries of this machine's architecture, built once per source version.
$SUDO bash "$(dirname "$0")/build-static-deps.sh" "$(dpkg --print-architecture)"

# The browser test driver's npm packages, installed again only when the lock file changed.
# playwright-core fetches no browser of its own; the test runs Debian's chromium.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_dir/node_modules/.package-lock.json" ] \
   || [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup-deps: node is present but npm is not; install npm for it" >&2
    exit 1
  fi
  echo "setup-deps: npm ci in tests/browser"
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
else
  echo "setup-deps: tests/browser node_modules up to date"
fi
