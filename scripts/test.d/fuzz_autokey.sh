#!/usr/bin/env bash
# Builds the Autokey fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) in the shared fuzz build tree and runs it
# for a bounded time, seeded with valid requests and responses of every
# message code and their mutations. Any crash, hang or read outside the
# buffer fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${TEMPUS_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${TEMPUS_FUZZ_SECONDS:-60}

"$top/scripts/fuzz-build.sh" "$build" fuzz_autokey

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Seeds: the first octet chooses mode and state, the rest are the fields
# after the header, then room for a MAC.
# Certificates for the CERT and SIGN seeds: one of another host signed by
# a second, and a self-signed one.
certs=$(mktemp -d)
trap 'rm -rf "$corpus" "$certs"' EXIT
(cd "$certs" &&
  openssl req -x509 -newkey rsa:512 -nodes -keyout ca.key -out ca.pem -subj /CN=gamma \
    -days 30 -addext extendedKeyUsage=trustRoot &&
  openssl req -new -newkey rsa:512 -nodes -keyout b.key -out b.csr -subj /CN=beta &&
  openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -out b.pem &&
  openssl x509 -in ca.pem -outform DER -out ca.der &&
  openssl x509 -in b.pem -outform DER -out b.der) >/dev/null 2>&1
/usr/bin/python3 - "$corpus" "$certs" <<'PY'
import os, struct, sys
out = sys.argv[1]
ca = open(os.path.join(sys.argv[2], "ca.der"), "rb").read()
beta = open(os.path.join(sys.argv[2], "b.der"), "rb").read()
def fld(op, assoc, val=b"", sig=b"", ts=0xe8a1b2c0, fs=0xe8a1b200):
    pv = val + bytes(-len(val) % 4)
    ps = sig + bytes(-len(sig) % 4)
    body = struct.pack("!III", ts, fs, len(val)) + pv + struct.pack("!I", len(sig)) + ps
    return struct.pack("!II", op | (8 + len(body)), assoc) + body
def bare(op, assoc):
    return struct.pack("!II", op | 8, assoc)
mac = struct.pack("!I", 0x10000) + bytes(16)
seeds = {
    "assoc_req": fld(0x02010000, 9, b"beta", fs=0x00080001),
    "assoc_resp": fld(0x82010000, 9, b"beta", fs=0x00080001),
    "cert_req": fld(0x02020000, 9, b"fuzz"),
    "cert_resp": fld(0x82020000, 7, bytes(300), bytes(64)),
    "cook_req": fld(0x02030000, 9, bytes.fromhex("3048024100") + bytes(64) + bytes.fromhex("020103")),
    "cook_resp": fld(0x82030000, 7, bytes(64), bytes(64)),
    "auto_req": bare(0x02040000, 7),
    "auto_resp": fld(0x82040000, 7, struct.pack("!Ii", 0x12345678, 10), bytes(64)),
    "leap_req": bare(0x02050000, 9),
    "leap_resp": fld(0x82050000, 7, struct.pack("!iII", 37, 3692217600, 0xf0000000), bytes(64)),
    "sign_req": fld(0x02060000, 9, bytes(200)),
    "sign_req_cert": fld(0x02060000, 9, beta),
    "cert_resp_ca": fld(0x82020000, 7, ca, bytes(64)),
    "cert_resp_beta": fld(0x82020000, 7, beta, bytes(64)),
    "cert_trail": fld(0x82020000, 7, beta, bytes(64)) + fld(0x82020000, 7, ca, bytes(64)),
    "sign_resp": fld(0x82060000, 7, beta, bytes(64)),
    "iff_req": fld(0x02070000, 9, bytes(20)),
    "gq_resp": fld(0x82080000, 7, bytes(40), bytes(64)),
    "null": bare(0x02000000, 9),
    "two": bare(0x02040000, 7) + fld(0x82050000, 7, bytes(12), bytes(64)),
}
for i, (name, data) in enumerate(seeds.items()):
    for ctl in (4, 1, 0x24, 0x6c, 0x13, 0x84, 0xa4):
        with open(os.path.join(out, f"{name}_{ctl:02x}"), "wb") as f:
            f.write(bytes([ctl]) + data + mac)
PY
# Crash reproducers land in the build tree, not the source tree.
cd "$build"
"$build/tests/fuzz_autokey" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=2200 -print_final_stats=1 "$corpus"
