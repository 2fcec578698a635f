#!/usr/bin/env bash
# Builds the tests of the worker thread and of asynchronous name
# resolution with ThreadSanitizer in a build tree of its own and runs
# them, bounded in time. Any reported race fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_TSAN_BUILD_DIR:-$top/build-tsan}
seconds=${TEMPUS_TSAN_SECONDS:-300}
targets=(unit_worker unit_intres)

flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEMPUS_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# Address-space randomisation beyond what the sanitizer's memory layout
# allows makes it refuse to start: run without it.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi
status=0
for t in "${targets[@]}"; do
  echo "== $t"
  timeout --kill-after=10 "$seconds" "${norandom[@]}" \
    /usr/bin/setpriv --bounding-set=-sys_time "$build/tests/$t" || status=1
done
exit $status
