#!/usr/bin/env bash
# The suites beside the CTest ones (sanitizer builds, bounded fuzz runs),
# in scripts/test.d. The fuzz targets are built once, into one tree; then
# every suite runs at the same time (each fuzz run takes one core for a
# bounded time), its output kept apart and shown when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fuzz_build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
mapfile -t fuzz_targets < <(grep -ho 'fuzz-build.sh" "$build" fuzz_[a-z_]*' "$top"/scripts/test.d/*.sh \
                            | awk '{print $3}' | sort -u)
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  echo "== building the fuzz targets: ${fuzz_targets[*]}"
  "$top/scripts/fuzz-build.sh" "$fuzz_build" "${fuzz_targets[@]}"
fi
export TEMPUS_FUZZ_PREBUILT=1 TEMPUS_FUZZ_BUILD_DIR="$fuzz_build"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
declare -A pids
for extra in "$top"/scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  name=$(basename "$extra" .sh)
  bash "$extra" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
done
failed=()
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if wait "${pids[$name]}"; then result=passed; else result=FAILED; failed+=("$name"); fi
  echo "== $name: $result"
  if [ $result = passed ]; then tail -n 3 "$logs/$name.log"; else cat "$logs/$name.log"; fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
