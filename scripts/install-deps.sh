#!/usr/bin/env bash
# Installs the Debian packages that the build, the test suite and the
# benchmarks use, and the locale with a decimal comma that the test of
# locale-independent numbers runs under. Idempotent: installs only what is
# missing, and refreshes the package lists only when something has to be
# installed.
set -euo pipefail

PACKAGES=(
  # the build
  g++ cmake make pkg-config bison
  # the formatting check of the test command
  clang-format
  libssl-dev libevent-dev libopts25-dev autogen libcap-dev
  # the unit and simulation tests
  libgtest-dev libgmock-dev locales
  # the fuzz targets and the sanitizer builds
  clang libfuzzer-14-dev libclang-rt-14-dev
  # the end-to-end tests and the benchmarks: Debian's interpreter and
  # decoders, namespaces (ip, ss), setpriv, sysctl
  python3 python3-scapy python3-cryptography tshark openssl
  iproute2 util-linux procps
  # (gpsd, the shared-memory clock's peer, is not installed: its test
  # fetches it with scripts/fetch-deb.sh into the build tree)
  # an independent G.711 decoder for the audio generators' mu-law
  sox
)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  SUDO=(sudo)
fi
# sudo resets the environment: hand the variable over through env(1).
ROOT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! "${ROOT[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${ROOT[@]}" apt-get update
    "${ROOT[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# The locales package itself compiles none.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "generating the locale de_DE.UTF-8"
  "${ROOT[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
