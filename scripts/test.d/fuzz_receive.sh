#!/usr/bin/env bash
# Builds the receive-path fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with valid requests and replies and their
# mutations. Any crash, hang or read outside the buffer fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_receive

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses the circumstances, the rest is a datagram.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
out = sys.argv[1]
def hdr(li, vn, mode, stratum=0, poll=6, org=0, rec=0, xmt=0x0e8a1b2c00000000):
    return struct.pack("!BBbbII4sQQQQ", (li << 6) | (vn << 3) | mode, stratum, poll, -20,
                       0x100, 0x200, b"GPS\0", 0, org, rec, xmt)
seeds = {
    "client": hdr(0, 4, 3),
    "client_v1_mode0": hdr(0, 1, 0),
    "client_mac": hdr(0, 4, 3) + struct.pack("!I", 1) + bytes(16),
    "client_nak": hdr(0, 4, 3) + struct.pack("!I", 0),
    "server": hdr(0, 4, 4, 1, org=0x0e8a1b2b00000000, rec=0x0e8a1b2b80000000),
    "kiss": hdr(3, 4, 4, 0, 10, org=0x0e8a1b2b00000000)[:12] + b"RATE" + bytes(32),
    "active": hdr(0, 4, 1, 2),
    "broadcast": hdr(0, 4, 5, 2),
    "exten": hdr(0, 4, 3) + struct.pack("!IIIII", 0x02010000 | 28, 0, 0, 0, 8) + b"host@grp" +
             struct.pack("!I", 1) + bytes(16),
    "control": bytes([0x16, 1, 0, 0]) + bytes(8),
    "private": bytes([0x17, 0, 3, 0]) + bytes(4),
}
for i, (name, data) in enumerate(seeds.items()):
    for ctl in (i % 8, 0x0b, 0x13, 0x80 | 3):
        with open(os.path.join(out, f"{name}_{ctl:02x}"), "wb") as f:
            f.write(bytes([ctl]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_receive" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=2200 -print_final_stats=1 "$corpus"
