#!/usr/bin/env bash
# Builds the query program's reply-path fuzz target with clang (libFuzzer,
# address and undefined-behaviour sanitizers) in a build tree of its own
# and runs it for a bounded time, seeded with replies in one and in several
# fragments, out of order, with errors and with MACs. Any crash, hang or
# read outside a buffer fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_peerquery

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
/usr/bin/python3 - "$corpus" <<'PY'
import hashlib, os, struct, sys
out = sys.argv[1]
SEQ = 0x1234
TEXT = (b'version="tempus 4.2.8", leap=3, stratum=2, refid=127.127.20.0,\r\n'
        b'reftime=0xe8a1b2c3.80000000, reach=0377, flash=0x421, srcadr=10.1.2.3,\r\n'
        b'dstadr=[fd00::1]:123, filtdelay= 0.25 1.50 12.5, clock="1-Jan-2014 00:00:00",\r\n'
        b'odd=\x01\x7f\xff, b="x, y", c')
def frag(op, data, off, more, status=0x0615, error=False, assoc=0):
    b = struct.pack("!BBHHHHH", 0x16, 0x80 | (0x40 if error else 0) | (0x20 if more else 0) | op,
                    SEQ, status, assoc, off, len(data)) + data
    return b + b"\0" * (-len(b) % 4)
def mac(msg, key=1, secret=b"fuzzing"):
    msg += b"\0" * (-len(msg) % 8)
    return msg + struct.pack("!I", key) + hashlib.md5(secret + msg).digest()
def frags(op, data, size):
    pieces = [(i, data[i:i + size]) for i in range(0, len(data), size)]
    return [frag(op, c, o, i + 1 < len(pieces)) for i, (o, c) in enumerate(pieces)]
def seed(name, ctl, dgrams):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([ctl]) + b"".join(struct.pack("!H", len(d)) + d for d in dgrams))
seed("one", 0x00, [frag(2, TEXT, 0, False)])
seed("raw", 0x08, [frag(2, TEXT, 0, False)])
seed("reverse", 0x10, list(reversed(frags(2, TEXT, 48))))
seed("dups", 0x20, [d for f in frags(2, TEXT, 60) for d in (f, f)])
seed("error", 0x00, [frag(2, b"", 0, False, status=5 << 8, error=True)])
seed("assoc", 0x02, [frag(1, struct.pack("!HHHH", 1, 0x9614, 2, 0x8011), 0, False)])
seed("write_mac", 0x05, [mac(frag(3, b"", 0, False))])
seed("write_forged", 0x05, [mac(frag(3, b"", 0, False), secret=b"other"), mac(frag(3, b"a=1", 0, False))])
seed("many", 0x00, [frag(2, b"x=1,", 4 * i, True) for i in range(34)])
PY
cd "$build"
"$build/tests/fuzz_peerquery" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 "$corpus"
