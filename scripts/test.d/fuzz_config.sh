#!/usr/bin/env bash
# Builds the configuration fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with the test configurations. Any crash, leak
# or hang fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_config

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$top"/tests/data/config/*.conf "$corpus"/
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tempusd/fuzz_config" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1100 -print_final_stats=1 "$corpus"
