#!/usr/bin/python3
"""How long `peerquery -n -c mrulist` takes to fetch and print a long
recently-seen list. A small mode 6 server (below, Python standard library)
holds N entries from as many addresses and answers the nonce and list
requests as the daemon does (resume pairs, frags= and limit=, addr.older
and last.older, now and last.newest at the end of the list); it runs in one
namespace of the test network and peerquery, started by the test runner,
in the other. Prints per list size the median wall time of the runs and
the rows shown; the goal is 100,000 entries in under 5 s.

Run by hand as root from the build tree's environment:
    TEMPUS_BINARY_DIR=build bench/mrulist_netns.py [--entries 10000,100000] [--runs 3]
The namespaces and processes go at the end, also on failure.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import simclock  # noqa: E402
import tempus_runner  # noqa: E402
import testnet  # noqa: E402

SERVER = r"""
import socket, struct, sys
n = int(sys.argv[1])
T0 = 0xeedaa000
def addr(i):
    return f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}:{1024 + i % 50000}"
entries = [(addr(i), T0 + i) for i in range(n)]
index = {(a, f"0x{t:08x}.00000000"): i for i, (a, t) in enumerate(entries)}
now = T0 + n + 10

def header(seq, op, count=0, offset=0, more=False, err=0):
    rmeop = 0x80 | (0x40 if err else 0) | (0x20 if more else 0) | op
    return struct.pack("!BBHHHHH", (2 << 3) | 6, rmeop, seq, err << 8, 0, offset, count)

def frags(seq, op, data, size=468):
    pieces = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    out, off = [], 0
    for k, p in enumerate(pieces):
        d = header(seq, op, len(p), off, k + 1 < len(pieces)) + p
        out.append(d + b"\0" * (-len(d) % 4))
        off += len(p)
    return out

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 123))
print("ready", flush=True)
while True:
    req, peer = s.recvfrom(2048)
    seq, op = struct.unpack("!H", req[2:4])[0], req[1] & 0x1f
    count = struct.unpack("!H", req[10:12])[0]
    if op == 12:
        for d in frags(seq, 12, b"nonce=f00d0001\r\n"):
            s.sendto(d, peer)
        continue
    if op != 10:
        s.sendto(header(seq, op, err=3), peer)
        continue
    items = {}
    for item in req[12:12 + count].decode("latin-1").split(","):
        k, _, v = item.strip().partition("=")
        items[k] = v
    start, k = 0, 0
    if "addr.0" in items:
        start = None
        while f"addr.{k}" in items:
            i = index.get((items[f"addr.{k}"], items.get(f"last.{k}", "")))
            if i is not None:
                start = i + 1
                break
            k += 1
        if start is None:
            s.sendto(header(seq, op, err=5), peer)
            continue
    # As many rows as the request allows and its fragments hold, as the
    # daemon sends them.
    rows = int(items["limit"]) if "limit" in items else n
    budget = 468 * min(32, int(items.get("frags", "32"))) - 120
    parts = []
    if start > 0:
        a, t = entries[start - 1]
        parts += [f"last.older=0x{t:08x}.00000000", f"addr.older={a}"]
    used, j = sum(len(p) + 2 for p in parts), 0
    while j < rows and start + j < n:
        a, t = entries[start + j]
        row = [f"addr.{j}={a}", f"last.{j}=0x{t:08x}.00000000",
               f"first.{j}=0x{t - 5:08x}.00000000", f"ct.{j}={j % 9 + 1}",
               f"mv.{j}=35", f"rs.{j}=0x0"]
        size = sum(len(p) + 2 for p in row)
        if used + size > budget:
            break
        parts += row
        used += size
        j += 1
    if start + j >= n:
        parts += [f"now=0x{now:08x}.00000000", f"last.newest=0x{entries[-1][1]:08x}.00000000"]
    for d in frags(seq, op, ", ".join(parts).encode()):
        s.sendto(d, peer)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--entries", default="10000,100000")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(x) for x in args.entries.split(",")]

    work = tempfile.mkdtemp(prefix="bench-mru-")
    os.chmod(work, 0o755)
    net = testnet.TestNet(hosts=2)
    clock = simclock.SimClock.create()
    runner = net.runner("host1", clock)
    addr = net.host("host2").ipv4
    peerquery = tempus_runner.program("peerquery")
    try:
        for n in sizes:
            srv = net.popen("host2", ["/usr/bin/python3", "-c", SERVER, str(n)],
                            stdout=subprocess.PIPE, text=True)
            try:
                if srv.stdout.readline().strip() != "ready":
                    raise RuntimeError("the list server did not start")
                times, rows = [], 0
                for _ in range(args.runs):
                    start = time.monotonic()
                    res = runner.run([peerquery, "-n", "-c", "mrulist", addr], timeout=600,
                                     env_extra={"HOME": work, "TZ": "UTC"}, cwd=work)
                    times.append(time.monotonic() - start)
                    if res.returncode != 0:
                        raise RuntimeError(f"peerquery failed: {res.stderr}")
                    rows = len(res.stdout.splitlines()) - 2  # the two heading lines
                    if rows != n:
                        print(res.stderr[-500:], file=sys.stderr)
                print(f"mrulist {n} entries: {statistics.median(times):.2f} s median of "
                      f"{args.runs} ({rows} rows shown)", flush=True)
            finally:
                testnet.end_process(srv)
    finally:
        runner.close()
        clock.close()
        net.close()
        shutil.rmtree(work, ignore_errors=True)
    print("goal: 100000 entries in under 5 s")


if __name__ == "__main__":
    main()
