#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TEMPUS_BUILD_DIR:-$top/build}
if [ "$(id -u)" -ne 0 ]; then
  # The end-to-end tests create network namespaces of their own.
  exec sudo -E "$0" "$@"
fi
"$top/scripts/build.sh"
"$top/scripts/check-format.sh"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 900

"$top/scripts/test-extra.sh"
