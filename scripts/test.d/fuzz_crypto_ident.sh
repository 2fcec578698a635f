#!/usr/bin/env bash
# Builds the identity-scheme fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with requests and responses of every scheme
# and their mutations. Any crash, hang or read outside the field fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_crypto_ident

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses the scheme (0 IFF, 1 GQ, 2 MV) and, with
# 0x80, the check instead of the response; the rest is a field.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
out = sys.argv[1]
def field(code, value, fstamp=100):
    pad = value + bytes(-len(value) % 4)
    return struct.pack("!IIIII", 0x02000000 | (code << 16), 1, 0, fstamp, len(value)) + pad \
        + bytes(4)
def der_int(n):
    b = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big")
    return b"\x02" + bytes([len(b)]) + b
def der_seq(*nums):
    body = b"".join(der_int(n) for n in nums)
    return b"\x30" + bytes([len(body)]) + body
seeds = {
    "iff_req": b"\x00" + field(7, b"\x05"),
    "gq_req": b"\x01" + field(8, b"\x00\x0b"),
    "mv_req": b"\x02" + field(9, b"\x07"),
    "iff_resp": b"\x80" + field(7, der_seq(3, 2**127 + 5)),
    "gq_resp": b"\x81" + field(8, der_seq(1234, 2**120 + 7)),
    "mv_resp": b"\x82" + field(9, der_seq(17, 8, 2)),
    "mv_long": b"\x82" + field(9, b"\x30\x81\x09" + der_int(1) + der_int(2) + der_int(3)),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_crypto_ident" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=2100 -print_final_stats=1 "$corpus"
