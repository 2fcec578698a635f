#!/usr/bin/env bash
# Builds the query program's reply-path fuzz target with clang (libFuzzer,
# address and undefined-behaviour sanitizers) in the shared fuzz build tree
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
MRU = (b"last.older=0x0000001e.00000000, addr.older=10.0.0.2:1, "
       b"addr.0=10.0.0.1:1, last.0=0x00000014.00000000, first.0=0x0000000a.00000000, ct.0=2, "
       b"mv.0=35, rs.0=0x400, addr.1=[fd00::1]:123, last.1=0x0000001e.00000000, "
       b"first.1=0x0000000a.00000000, ct.1=1, mv.1=36, rs.1=0x20, addr.2=10.0.0.1:9, "
       b"last.2=0x00000028.00000000, first.2=0x00000009.00000000, ct.2=3, mv.2=35, rs.2=0x0, "
       b"nonce=abc, now=0x00000064.00000000, last.newest=0x00000028.00000000")
IFS = (b'addr.0=0.0.0.0:123, bcast.0=0.0.0.0:0, en.0=1, flags.0=0x1, mc.0=0, name.0="lo", '
       b'pc.0=0, rx.0=1, tl.0=0, tx.0=2, txerr.0=0, up.0=9, addr.3=10.0.0.1:123, en.3=1, '
       b'addr.1=10.1.0.0, mask.1=255.255.0.0, hits.1=4, flags.1=nopeer')
SUMS = (b'peeradr=10.0.0.1:123, peermode=4, leap=1, stratum="2", reftime=0xe8a1b2c3.80000000, '
        b'srcadr=10.0.0.2, srcport=99, dstadr=[fd00::2]:123, ss_uptime=5')
# The list parsers read whatever text was reassembled, whatever the operation.
seed("mru", 0x00, [frag(2, MRU, 0, False)])
seed("mru_frags", 0x10, frags(2, MRU, 100))
seed("ordlists", 0x20, [frag(2, IFS, 0, False)])
seed("summaries", 0x30, [frag(2, SUMS, 0, False)])
PY
cd "$build"
"$build/tests/fuzz_peerquery" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 "$corpus"
