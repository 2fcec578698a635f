#!/usr/bin/env bash
# Builds the mode 6 server's fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with valid requests (with and without MACs)
# and their mutations. A crash, a read outside a buffer, a second reply to
# one request or a datagram over 516 octets fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_control

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses the circumstances, the rest is a request.
/usr/bin/python3 - "$corpus" <<'PY'
import hashlib, os, struct, sys
out = sys.argv[1]
def req(op, data=b"", seq=1, assoc=0, version=2):
    m = struct.pack("!BBHHHHH", (version << 3) | 6, op, seq, 0, assoc, 0, len(data)) + data
    return m + bytes(-len(m) % 4)
def mac(m, keyid=1, secret=b"fuzz"):
    m = m + bytes(-len(m) % 8)
    return m + struct.pack("!I", keyid) + hashlib.md5(secret + m).digest()
seeds = {
    "unspec": req(0), "status": req(1), "status_assoc": req(1, assoc=1),
    "vars": req(2), "vars_items": req(2, b"leap, stratum,sys_var_list,rw,ro"),
    "peer_vars": req(2, b"srcadr,filtdelay,peer_var_list", assoc=2),
    "write": mac(req(3, b"rw=2,leap=1")), "write_bad": req(3, b"leap=9"),
    "clock": req(4), "clock_write": req(5), "trap": req(6), "async": req(7),
    "config": mac(req(8, b"server 1.2.3.4")), "mru": req(10, b"nonce=1, frags=4"),
    "long": req(2, b"rw=" + b"x" * 130), "unknown": req(2, b"nosuch"),
    "mac_alone": req(2) + struct.pack("!I", 1),
    "nonce": req(12), "ordlist": mac(req(11, b"ifstats")),
    "restrictions": mac(req(11, b"addr_restrictions")), "unset": req(31),
    "save": mac(req(9, b"x-%Y.conf")),
}
# Recently-seen list parameters; the harness puts a valid nonce in front
# when bit 0x10 of the first octet is set.
mru = {
    "mru_limit": b"limit=5, mincount=2, resall=0x0, resany=0x0, maxlstint=100",
    "mru_frags": b"frags=3, laddr=192.0.2.1",
    "mru_resume": b"limit=3, addr.0=10.1.0.4:124, last.0=0x00000000.00000000, "
                  b"addr.1=10.1.0.5:125, last.1=0xeeda9deb.a3e6e87b",
    "mru_bad": b"limit=257, addr.3=[::1]:123, last.3=0x1.2, bogus=1, mincount=9",
}
for name, params in mru.items():
    seeds[name] = req(10, params)
    seeds[name + "_n"] = req(10, params)
for i, (name, data) in enumerate(seeds.items()):
    for ctl in ((0x11, 0x13, 0x17, 0x1f) if name.startswith("mru_") else
                (0x01, 0x03, 0x07, 0x0f, i & 0xff)):
        with open(os.path.join(out, f"{name}_{ctl:02x}"), "wb") as f:
            f.write(bytes([ctl]) + data)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_control" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1200 -print_final_stats=1 "$corpus"
