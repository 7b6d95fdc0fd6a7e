#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need (Debian 12,
# as root); with the argument "demo", only what building the programs needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
build=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev libc-ares-dev libre2-dev libmnl-dev libasio-dev
)
rest=(
  libgtest-dev libgmock-dev
  clang-19 libclang-rt-19-dev
  python3-pytest python3-scapy iproute2 dnsmasq-base nftables libcap2-bin procps
  qemu-system-x86 cpio xz-utils
)
case "${1:-all}" in
  demo) packages=("${build[@]}") ;;
  all) packages=("${build[@]}" "${rest[@]}") ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
