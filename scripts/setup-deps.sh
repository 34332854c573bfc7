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
  # benchmark peers: the process manager's, the downloader's
  supervisor curl
  # upgrade signing tests and tools/ (keys and signatures)
  openssl
  # protocol interop tests (Go reference libraries, built offline)
  golang-go golang-github-hashicorp-yamux-dev golang-github-vmihailenco-msgpack.v5-dev
)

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
