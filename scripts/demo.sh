#!/usr/bin/env bash
# Builds the suite and shows what the daemon offers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TEMPUS_BUILD_DIR:-$top/build}
"$top/scripts/build.sh"
# Printing its usage reads no clock and touches nothing.
"$build/tempusd/tempusd" --help
