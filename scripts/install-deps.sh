#!/usr/bin/env bash
# Installs every Debian package that the build and the test suite need.
# Idempotent: installs only what is missing, and refreshes the package
# lists only when something has to be installed.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libssl-dev libevent-dev libopts25-dev autogen
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  bison libcap-dev
  clang libfuzzer-14-dev libclang-rt-14-dev
  python3 python3-scapy tshark openssl
  iproute2 util-linux procps
  gpsd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}"
if ! "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
