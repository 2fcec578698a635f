#!/usr/bin/env bash
# Builds the reference clock driver fuzz target with clang (libFuzzer,
# address and undefined-behaviour sanitizers) in a build tree of its own
# and runs it for a bounded time, seeded with well-formed and malformed
# input of every registered driver. Any crash, hang or read outside a
# buffer fails the run. Drivers register in tests/fuzz/fuzz_refclock_targets.cpp
# and add their seeds below.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz-refclock}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTEMPUS_FUZZ=ON -DTEMPUS_TESTS=ON -DTEMPUS_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target fuzz_refclock -j"$(nproc)"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet picks the driver (row number), the rest is its input.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys, time
out = sys.argv[1]
def shm(mode=0, csec=1000000000, cusec=500000, rsec=1000000000, rusec=400000, leap=0,
        prec=-20, valid=1, cns=0, rns=0, count=0):
    return struct.pack("=iiqi4xqiiiiiII32x4x", mode, count, csec, cusec, rsec, rusec, leap,
                       prec, 3, valid, cns, rns)
now = int(time.time())
seeds = {
    "shm_mode0": shm(),
    "shm_mode1": shm(mode=1, count=2),
    "shm_ns": shm(cns=500000123, rns=400000456),
    "shm_now": shm(csec=now, rsec=now),
    "shm_badmode": shm(mode=7),
    "shm_badusec": shm(cusec=1000000),
    "shm_huge": shm(csec=2**62),
    "shm_negative": shm(csec=-2**62, cusec=-5),
    "shm_leap": shm(leap=9),
    "shm_invalid": shm(valid=0),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([0]) + data)
# Serial drivers: rows 1 to 8 (fuzz_refclock_targets.cpp). A line whose
# first octet has the top bit set lets a second pass and polls the clock
# (TrueTime sends its first commands at its first timer second).
def hp(body):
    return body + b"%02X" % (sum(body) & 0xff)
poll = b"\x80\n"
serial = {
    1: {"true_tm": poll + b"?\r\n?\r\n?\r\n?\r\n TRUETIME Mk III\r\nF50\r\nF51\r\n" + poll + b"152:12:00:00 \r\n",
        "true_goes": poll + b"11000+040+030\r\n" + poll + b"152:12:00:00?\r\n",
        "true_tcu": poll + b"N4530.00 W12030.00+00123\r\nVER 01.23\r\nF99\r\n"},
    2: {"arb_dialogue": poll + b"TQ7\r\nSR00\r\n 26 152 12:00:00.000    \r\n 26 152 12:00:01.000    \r\n",
        "arb_long": poll + b"TQ0\r\nSR" + b"s" * 150 + b"\r\n" + b" 26 152 12:00:00.000" + b"z" * 150 + b"\r\n"},
    3: {"arb_pos": poll + b"TQ0\r\nSR0\r\nLA" + b"a" * 120 + b"\r\nLO" + b"o" * 120 + b"\r\nLH1\r\nDB2\r\n"},
    4: {"zyfer": poll + b"!TIME,2026,152,1\n2,00,00,2,1,1\n!TIME,2026,152,12,00,01,2,1,2\n",
        "zyfer_long": b"!" + b"9" * 150 + b"\n"},
    5: {"dumb": b"\r\n12:00:00\r\n23:59:59\r\n99:99:99\r\n"},
    6: {"chronolog": b"Y 26/06/01\r\nZ 12:00:00\r\nY 68\r\nZ 99:00:00\r\n"},
    7: {"leitch": poll + b"991231\n120000\n120001\n120002\n" + poll + b"990230\n"},
    8: {"hpgps": b"ID\r\nscpi > -5,0\r\n" + poll + b"E-113> " + hp(b"T220141231213000" + b"35000") + b"\r\n",
        "hpgps_screen": b"ID\r\n" + hp(b"T220160630120000" + b"35+00") + b"\r\n" + b"line\r\n" * 30},
}
for row, cases in serial.items():
    for name, data in cases.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([row]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_refclock" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 "$corpus"
