#!/usr/bin/env bash
# Builds privctl's reply fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it for
# a bounded time, seeded with well-formed replies of every display and their
# mutations. A crash, a read outside a buffer, or items assembled outside
# the reply buffer fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}
"$top/scripts/fuzz-build.sh" "$build" fuzz_privctl_reply

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the selector octet (request index in the low four bits, plus 16
# with 0x80; 0x80 with index 1 is dmpeers; 0x40 implementation 2, 0x20 an
# IP-version filter, 0x10 IPv6), then length-led datagrams.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
out = sys.argv[1]
codes = [0, 1, 2, 3, 8, 4, 5, 6, 7, 9, 28, 34, 16, 42, 20, 29, 36, 39, 38, 44]
sizes = {0: (32, 8), 1: (72, 32), 2: (280, 240), 3: (120, 80), 8: (24, 24), 4: (80, 56), 5: (44, 40),
         6: (40, 40), 7: (148, 148), 9: (16, 16), 28: (36, 36), 34: (60, 60), 16: (56, 16),
         42: (72, 32), 20: (40, 24), 29: (64, 28), 36: (52, 52), 39: (332, 332), 38: (60, 60),
         44: (136, 136)}
def dg(code, seq, more, n, size, impl=3, fill=0x11):
    body = bytes((fill + i) & 0xff for i in range(n * size))
    return (bytes([0x80 | (0x40 if more else 0) | (2 << 3) | 7, seq, impl, code])
            + struct.pack("!HH", n, size) + body)
def led(*dgs):
    return b"".join(struct.pack("!H", len(d)) + d for d in dgs)
for idx, code in enumerate(codes):
    for impl, sel in ((3, 0), (2, 0x40)):
        full, old = sizes[code]
        size = full if impl == 3 else old
        n = max(1, min(3, 500 // size))
        seeds = {
            "one": led(dg(code, 0, False, 1, size, impl)),
            "many": led(dg(code, 1, True, n, size, impl), dg(code, 2, False, n, size, impl),
                        dg(code, 0, True, n, size, impl)),
            "dup": led(dg(code, 0, True, 1, size, impl), dg(code, 0, True, 1, size, impl),
                       dg(code, 1, False, 1, size, impl)),
            "short": led(dg(code, 0, False, 2, max(1, size // 3), impl)),
        }
        for name, data in seeds.items():
            base = (idx & 0x0f) | (0x80 if idx >= 16 else 0)
            for extra in (0, 0x20, 0x30, 0x80):
                if extra == 0x80 and idx != 1:
                    continue
                with open(os.path.join(out, f"{code}_{impl}_{name}_{extra:02x}"), "wb") as f:
                    f.write(bytes([base | sel | extra]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
/usr/bin/setpriv --bounding-set=-sys_time "$build/tests/fuzz_privctl_reply" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
  -close_fd_mask=3 -print_final_stats=1 "$corpus"
