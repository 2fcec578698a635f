#!/usr/bin/env bash
# Builds the reference clock driver fuzz target with clang (libFuzzer,
# address and undefined-behaviour sanitizers) in the shared fuzz build tree
# and runs it for a bounded time, seeded with well-formed and malformed
# input of every registered driver. Any crash, hang or read outside a
# buffer fails the run. Drivers register in tests/fuzz/fuzz_refclock_targets.cpp
# and add their seeds below or, by target name, in a script of their own
# under tests/fuzz/refclock_seeds/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_refclock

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
# Line drivers: readings end at each newline; an octet with the top bit
# set at the start of a reading polls the clock after it.
lines = {
    1: [b"\r A 14 349 12:34:56.789  \r\n", b"\r   349 12:34:56  TZ=00\r\n",
        b"\r0003   20141215 123456+0000  \r\n", b"\r?A 14 349 12:34:56.789 L\r\n\x80\n"],
    2: [b"\r\n  5A2014349 12:34:56.00 \r\n", b"\r\nS123 L0 2014/349 UTC 12:34:56 xx\r\n",
        b"\r\nR1 xx01 2014/349 UTC 12:34:56Ixx\r\n\x80\n"],
    3: [b"P12:34:56.789Z\nTUESDAY 349\n000000000800H 0000\n",
        b"\x80\n" + b"x" * 120 + b"\n" + b"y" * 120 + b"\n" + b"%s%s%s\n" * 3],
}
for row, seeds_of in lines.items():
    for i, data in enumerate(seeds_of):
        with open(os.path.join(out, f"row{row}_{i}"), "wb") as f:
            f.write(bytes([row]) + data * 2)
# NMEA rows 4 and 5: a flags octet (bit 0 stream, bit 1 flag4), then sentences.
def nmea(body, cs=True):
    x = 0
    for c in body.encode():
        x ^= c
    return ("$" + body + ("*%02X" % x if cs else "")).encode() + b"\r\n"
t = time.gmtime(now)
hms = time.strftime("%H%M%S", t)
dmy = time.strftime("%d%m%y", t)
nmea_seeds = {
    "nmea_set": nmea(f"GPRMC,{hms}.00,A,4807.038,N,01131.000,E,0,0,{dmy},,,A")
                + nmea(f"GPGGA,{hms}.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", False)
                + nmea(f"GPGLL,4807.038,N,01131.000,E,{hms},A")
                + nmea(f"GPZDA,{hms},{t.tm_mday:02d},{t.tm_mon:02d},{t.tm_year},00,00"),
    "nmea_zdg": nmea(f"GPZDG,{hms}.50,{t.tm_mday:02d},{t.tm_mon:02d},{t.tm_year},00,00,1"),
    "nmea_pgrmf": nmea(f"PGRMF,290,293895,{dmy},{hms},18,4807.038,N,01131.000,E,A,2,0,0,1,1"),
    "nmea_bad": b"$GPRMC,*ZZ\r\n$,\r\n$GPRMC,999999.9999,A,,,,,,,999999*00\n" + b"$" + b"A" * 300 + b"\n",
}
for name, data in nmea_seeds.items():
    for row, flags in ((4, 0), (4, 3), (5, 2)):
        with open(os.path.join(out, f"{name}_{row}_{flags}"), "wb") as f:
            f.write(bytes([row, flags]) + data)
# The JJY, NeoClock4X and Arcron rows come after the five rows above.
OFF = 5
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
        f.write(bytes([7 + OFF]) + data)
for row, pieces in jjy.items():
    with open(os.path.join(out, f"jjy_{row}"), "wb") as f:
        f.write(bytes([min(row, 6) + OFF]) + b"".join(pieces))
# Serial drivers: rows 14 to 21 (fuzz_refclock_targets.cpp), numbered
# 1 to 8 here. A line whose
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
            f.write(bytes([row + 13]) + data)
PY
# Drivers may keep their seeds in a script of their own, run with the
# corpus directory; tests/fuzz/refclock_seeds/_rows.py maps target names to rows.
for seeds in "$top"/tests/fuzz/refclock_seeds/[!_]*.py; do
  [ -e "$seeds" ] || continue
  /usr/bin/python3 "$seeds" "$corpus"
done
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_refclock" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 "$corpus"
