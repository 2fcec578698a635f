#!/usr/bin/env bash
# Builds fuzz targets with clang, libFuzzer and the address and
# undefined-behaviour sanitizers, all in one build tree, so that the bounded
# fuzz runs of scripts/test.d share their objects.
#   fuzz-build.sh BUILD_DIR TARGET...
# With TEMPUS_FUZZ_PREBUILT=1 (the test script has built them all already)
# it does nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
[ "${TEMPUS_FUZZ_PREBUILT:-0}" = 1 ] && exit 0

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTEMPUS_FUZZ=ON -DTEMPUS_TESTS=ON -DTEMPUS_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target "$@" -j"${TEMPUS_FUZZ_JOBS:-$(nproc)}"
