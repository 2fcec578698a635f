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
# JJY rows 1 to 5 (modes 1 to 5); a reading whose first octet has the top
# bit set polls the clock after it.
t = time.gmtime(now + 9 * 3600)
jjy = {
    1: [b"\x80\n", time.strftime("%Y/%m/%d WED\r\n", t).encode(),
        time.strftime("%H:%M:%S\r\n", t).encode(), b"00:00:01\r\n", b"late\r\n"],
    2: [b"\x80\n", b"\x02" + time.strftime("J%y%m%d%w", t).encode(),
        time.strftime("%H%M%S0\x03\x02J9\n", t).encode(), b"J99999999999999\n"],
    3: [b"\x80\n", time.strftime("%y%m%d%w%H%M%S1234\r\n", t).encode(), b"x" * 150 + b"\n"],
    4: [b"\x80\n", time.strftime("'OK %y/%m/%d %w %H:%M:%S\r\n", t).encode(), b"'NG\n"],
    5: [b"\x80\n", b"$GPRMC,1,2,3\r\n", time.strftime("$Cmd>%Y/%m/%d\r\n", t).encode(),
        b"$Cmd>\r\n", time.strftime("%H:%M:%S\r\n", t).encode()],
}
# Row 6: NeoClock4X time codes and firmware texts.
def neo(source="A", quartz="I", delta=0):
    body = "NEO123456099" + time.strftime("%d%m%y%H%M%S", time.gmtime(now + 3600)) + "0000" + \
        source + "W" + quartz + "1A2B"
    return (body + "%02X" % ((sum(body.encode()) + delta) & 0xFF)).encode()
jjy[6] = [neo()]
jjy[7] = [neo("C", "X")]
jjy[8] = [neo(delta=1)]
jjy[9] = [b"(c)NeoClock4X V1.3 NDF:A:*"]
# Rows 7 and 8: Arcron blocks, each preceded by a control octet (poll bit
# 0x80, seconds to run in bits 4-6, block length - 1 in bits 0-2).
def arc(code):
    out = bytearray([0xA0, ord("g"), ord("5"), ord("3")][:1]) + b"o"
    for i in range(1, len(code), 5):
        piece = code[i:i + 5]
        out += bytes([0x10 | (len(piece) - 1)]) + piece
    return bytes(out)
tm = time.gmtime(now + 3600)
arcs = {
    "arc_now": arc(time.strftime("o%H%M%S1%d%m%y", tm).encode() + b"23\r"),
    "arc_97": arc(time.strftime("o%H%M%S1%d%m", tm).encode() + b"9723\r"),
    "arc_g": bytes([0x82]) + b"g53" + bytes([0x72]) + b"g50",
}
for name, data in arcs.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([7]) + data)
for row, pieces in jjy.items():
    with open(os.path.join(out, f"jjy_{row}"), "wb") as f:
        f.write(bytes([min(row, 6)]) + b"".join(pieces))
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_refclock" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 "$corpus"
