#!/usr/bin/env bash
# Builds the suite, then shows its main job: a client tempusd setting and
# holding its clock by a server tempusd, each in a network namespace of its
# own and on a simulated clock (the host's clock is never touched).
# About two and a half minutes; extra arguments go to scripts/demo.py
# (--offset S, --freq PPM, --duration S).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TEMPUS_BUILD_DIR:-$top/build}
if [ "$(id -u)" -ne 0 ]; then
  # Network namespaces need root.
  exec sudo -E "$0" "$@"
fi
"$top/scripts/build.sh"
TEMPUS_BINARY_DIR=$build TEMPUS_SOURCE_DIR=$top exec /usr/bin/python3 "$top/scripts/demo.py" "$@"
