#!/usr/bin/env bash
# Builds clockprobe's reply-check fuzz target with clang (libFuzzer, address
# and undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with valid replies, kisses and MAC trailers.
# Any crash, hang or read outside the datagram fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_clockprobe

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses the circumstances, the rest is a reply to
# the target's request (transmit stamp 0e8a1b2c.12345678).
/usr/bin/python3 - "$corpus" <<'PY'
import hashlib, os, struct, sys
out = sys.argv[1]
ORG = struct.pack("!II", 0x0e8a1b2c, 0x12345678)
def reply(li=0, vn=4, mode=4, stratum=2, refid=b"GPS\0", org=ORG):
    return (struct.pack("!BBbbII", (li << 6) | (vn << 3) | mode, stratum, 6, -20, 0x100, 0x200)
            + refid + bytes(8) + org + struct.pack("!II", 0x0e8a1b2c, 0x80000000) * 2)
def mac(data, keyid, kind, secret, extra=b""):
    return data + struct.pack("!I", keyid) + hashlib.new(kind, secret + data).digest() + extra
r = reply()
seeds = {
    "plain": r,
    "nak": r + bytes(4),
    "md5": mac(r, 1, "md5", b"0123456789"),
    "md5_long": mac(r, 1, "md5", b"0123456789", bytes(4)),
    "sha1": mac(r, 2, "sha1", b"abcdefghijklmnopqrst"),
    "exten": mac(r + struct.pack("!I", 56) + bytes(56), 2, "sha1", b"abcdefghijklmnopqrst"),
    "deny": reply(3, 4, 4, 0, b"DENY"),
    "rate": reply(3, 4, 4, 0, b"RATE"),
    "deny_spoofed": reply(3, 4, 4, 0, b"DENY", bytes(8)),
    "passive": reply(0, 4, 2),
}
for name, data in seeds.items():
    for ctl in (0x00, 0x01, 0x08, 0x11):
        with open(os.path.join(out, f"{name}_{ctl:02x}"), "wb") as f:
            f.write(bytes([ctl]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_clockprobe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1600 -print_final_stats=1 "$corpus"
