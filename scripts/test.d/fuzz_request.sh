#!/usr/bin/env bash
# Builds the private-request fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it for
# a bounded time, seeded with valid queries and signed changes and their
# mutations. A crash, a read outside the buffer, a datagram over 508 octets,
# more than 128 datagrams for one request, or a change handler reached
# without a verified MAC fails the run. The target moves into a network
# namespace of its own and runs without the right to set the clock.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}
"$top/scripts/fuzz-build.sh" "$build" fuzz_request

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses the circumstances (0x01 authentication on,
# 0x02 source may not modify, 0x04 signed by the harness, 0x08 the short
# signed form, 0x30 the time stamp offset, 0x80 no request key), the rest
# is the datagram.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
out = sys.argv[1]
def req(code, impl=3, items=b"", nitems=0, size=0, version=2):
    return struct.pack("!BBBBHH", (version << 3) | 7, 0, impl, code, nitems, size) + items
ip = lambda a: bytes(int(x) for x in a.split("."))
peer_item = ip("192.0.2.16") + struct.pack("!HBBII", 123, 0, 0, 0, 0) + bytes(16)
seeds = {
    "list": req(0), "summary": req(1), "info": req(2, items=peer_item, nitems=1, size=32),
    "stats": req(3, impl=2, items=peer_item, nitems=1, size=32), "sys": req(4), "sysstats": req(5),
    "io": req(6), "mem": req(7), "loop": req(8), "timer": req(9), "restrict": req(16),
    "auth": req(28), "traps": req(29), "ctl": req(34), "kernel": req(38),
    "clock": req(36, items=ip("127.127.1.0"), nitems=1, size=4), "ifstats": req(44),
    "conf": req(10, items=ip("192.0.2.99") + bytes([3, 4, 6, 10, 0, 0, 0, 0]) + bytes(4) +
                bytes(152), nitems=1, size=168),
    "conf16": req(10, items=ip("192.0.2.98") + bytes([1, 3, 4, 8, 2, 0, 0, 0]) + bytes(4),
                  nitems=1, size=16),
    "unconf": req(11, items=ip("192.0.2.16") + bytes(20), nitems=1, size=24),
    "setflags": req(12, items=struct.pack("!I", 0x30), nitems=1, size=4),
    "resadd": req(17, items=ip("192.0.2.0") + ip("255.255.255.0") + struct.pack("!HH", 0x40, 0) +
                  bytes(36), nitems=1, size=48),
    "unres": req(19, impl=2, items=ip("192.0.2.0") + ip("255.255.255.0") + bytes(4),
                 nitems=1, size=12),
    "reset": req(21, items=struct.pack("!I", 0x7f), nitems=1, size=4),
    "resetpeer": req(22, items=ip("192.0.2.17") + bytes(20), nitems=1, size=24),
    "untrust": req(27, items=struct.pack("!Q", 5), nitems=1, size=8),
    "trap": req(30, impl=2, items=bytes(4) + ip("192.0.2.50") + bytes(4), nitems=1, size=12),
    "reqkey": req(32, items=struct.pack("!I", 9), nitems=1, size=4),
    "fudge": req(37, items=ip("127.127.1.0") + struct.pack("!IQI", 5, 0, 0x13), nitems=1, size=20),
    "reload": req(45),
}
for name, data in seeds.items():
    for ctl in (0x00, 0x05, 0x07, 0x0d, 0x15, 0x24, 0x85):
        with open(os.path.join(out, f"{name}_{ctl:02x}"), "wb") as f:
            f.write(bytes([ctl]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
/usr/bin/setpriv --bounding-set=-sys_time "$build/tests/fuzz_request" -max_total_time="$seconds" \
  -timeout=10 -rss_limit_mb=2048 -max_len=600 -print_final_stats=1 "$corpus"
