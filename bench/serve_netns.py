#!/usr/bin/python3
"""The serving benchmark on the real path: tempusd, chronyd and a bare
recvmmsg/sendmmsg echo server run side by side in one namespace, each
pinned to a core of its own, and bench_serve's load generator drives them
in turn from a second namespace (on other cores) over the test network,
in alternating order, several runs. Each step of the rate ladder prints
the replies per second, the loss and the server's median receive-to-
transmit time; per server and run the sustained rate (under 0.1 % loss)
and the peak of replies are kept, and the last lines are the medians of
tempusd/echo and tempusd/chronyd. In each run tempusd is also offered
twice its sustained rate of that run, and the median of its replies
against that rate is printed.

The flood case then sends client requests from many spoofed sources at
twice the sustained rate for --flood-seconds, with an honest client
polling once a second beside it, and prints the daemon's memory (RSS)
before, during and after, and the honest client's answers during and
right after the flood; a second flood ends with SIGTERM to the daemon.

tempusd is started by the test runner (no right to set the clock, the
simulated clock preloaded). chronyd comes from Debian's package, fetched
with `apt-get download chrony` and unpacked into the build tree (never
installed), and runs as `chronyd -x -d -u root -f CONF` under
`setpriv --bounding-set=-sys_time` in its namespace.

Run by hand as root from the build tree's environment:
    TEMPUS_BINARY_DIR=build bench/serve_netns.py [--runs 5] [--seconds 1]
        [--rates 1000,2000,...] [--flood-seconds 60] [--cores 9,10,11,12,13,14]
Every step is bounded; the namespaces and processes go at the end, also on
failure or interruption.
"""

import argparse
import glob
import os
import re
import shutil
import signal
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
from waiting import wait_for  # noqa: E402

ECHO_PORT = "1123"
CHRONY_PORT = "1124"
SPOOF_NET = "198.18.0.0"

HONEST = r"""
import socket, struct, sys, time
addr, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    t0 = time.monotonic()
    req = bytearray(48); req[0] = 0x23; struct.pack_into("!I", req, 44, n)
    s.sendto(req, (addr, 123))
    ok = 0
    try:
        while True:
            rep, _ = s.recvfrom(512)
            if len(rep) >= 48 and rep[24:32] == req[40:48]:
                ok = 1
                break
    except socket.timeout:
        pass
    print("%.1f %d %.1f" % (time.time(), ok, (time.monotonic() - t0) * 1000), flush=True)
    n += 1
    time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
"""


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def rss_mb(pid):
    m = re.search(r"VmRSS:\s+(\d+) kB", read(f"/proc/{pid}/status"))
    return int(m.group(1)) / 1024.0 if m else float("nan")


def pid_of(netns, comm):
    out = subprocess.run(["ip", "netns", "pids", netns], capture_output=True, text=True).stdout
    for pid in out.split():
        if read(f"/proc/{pid}/comm").strip() == comm:
            return int(pid)
    return None


def pin(pid, core):
    subprocess.run(["taskset", "-a", "-p", "-c", str(core), str(pid)],
                   stdout=subprocess.DEVNULL, check=False)


def drive(net, name, addr, port, bench, gen_cores, load_args, budget):
    env = dict(os.environ, BENCH_SERVE_NAME=name)
    res = net.exec("host2", ["taskset", "-c", gen_cores, bench, "load", addr, port, *load_args],
                   env=env, timeout=budget)
    sys.stdout.write(res.stdout)
    sys.stdout.flush()
    if res.returncode != 0:
        raise RuntimeError(f"the load generator failed against {name}: {res.stderr}")
    m = re.search(r"sustained (\d+)/s", res.stdout)
    sustained = float(m.group(1)) if m else 0.0
    replies = [float(r) for r in re.findall(r"replies\s+(\d+)/s", res.stdout)]
    return sustained, max(replies) if replies else 0.0, res.stdout


def find_chronyd(build):
    found = glob.glob(os.path.join(build, "chrony", "root", "usr", "sbin", "chronyd"))
    return found[0] if found else None


def ratio(a, b):
    return a / b if b else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=1.0)
    # Steps of 10 k/s around the knees, so that the sustained rates and
    # their ratios are not rounded down to a coarse step.
    ap.add_argument("--rates", default="1000,2000,5000,10000,20000,30000,40000,50000,60000,"
                                       "70000,80000,90000,100000,110000,120000,140000,160000")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--ports", type=int, default=64)
    ap.add_argument("--flood-seconds", type=float, default=60.0)
    ap.add_argument("--cores", default="9,10,11,12,13,14",
                    help="echo, tempusd, chronyd, then the generator's cores")
    ap.add_argument("--tempusd", help="the daemon to measure (default: the build tree's)")
    ap.add_argument("--chronyd", help="chronyd unpacked from Debian's package")
    args = ap.parse_args()
    seconds = min(max(args.seconds, 0.2), 10.0)
    runs = min(max(args.runs, 1), 20)
    flood_seconds = min(max(args.flood_seconds, 5.0), 120.0)
    cores = args.cores.split(",")
    gen_cores = ",".join(cores[3:]) or cores[-1]
    steps = len(args.rates.split(","))
    budget = steps * (seconds + 1.0) + 30
    load_args = ["--rates", args.rates, "--seconds", str(seconds),
                 "--threads", str(args.threads), "--ports", str(args.ports)]
    build = simclock.build_dir()
    bench = os.path.join(build, "bench", "bench_serve")
    tempusd = args.tempusd or tempus_runner.program("tempusd")
    chronyd = args.chronyd or find_chronyd(build)
    total_budget = int(runs * 3 * budget + 2 * flood_seconds + 300)

    workdir = tempfile.mkdtemp(prefix="serve-bench-")
    os.chmod(workdir, 0o755)
    conf = os.path.join(workdir, "ntp.conf")
    log = os.path.join(workdir, "tempusd.log")
    with open(conf, "w") as f:
        f.write("# no associations, no rate limits: the daemon only answers clients\n")
    chrony_conf = os.path.join(workdir, "chrony.conf")
    with open(chrony_conf, "w") as f:
        f.write(f"port {CHRONY_PORT}\nallow\nlocal stratum 8\ncmdport 0\nbindcmdaddress /\n"
                f"pidfile {workdir}/chronyd.pid\n")
    clock = simclock.SimClock.create(offset=0.0)
    net = testnet.TestNet(hosts=2)
    runner = None
    daemon = None
    chrony = None
    try:
        server = net.host("host1").ipv4
        ns1 = net.host("host1").netns
        peer = net.host("host2").ipv4
        # The spoofed sources' replies go back towards the generator, which
        # drops them.
        testnet._run(["ip", "netns", "exec", ns1, "ip", "route", "add", SPOOF_NET + "/15",
                      "via", peer])
        net.popen("host1", ["taskset", "-c", cores[0], bench, "echo", server, ECHO_PORT,
                            str(total_budget)])
        runner = net.runner("host1", clock)
        daemon = runner.start([tempusd, "-n", "-c", conf, "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: "Listening on routing socket" in read(log)):
            raise RuntimeError("tempusd did not open its sockets:\n" + read(log))
        tpid = pid_of(ns1, "tempusd")
        pin(tpid, cores[1])
        time.sleep(1.0)
        rss_start = rss_mb(tpid)
        servers = [("echo", ECHO_PORT), ("tempusd", "123")]
        if chronyd:
            chrony = net.popen("host1", ["taskset", "-c", cores[2], "setpriv",
                                         "--bounding-set=-sys_time", chronyd, "-x", "-d",
                                         "-u", "root", "-f", chrony_conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            if chrony.poll() is not None:
                raise RuntimeError("chronyd did not start")
            servers.append(("chronyd", CHRONY_PORT))
        else:
            print("chronyd not found: apt-get download chrony; dpkg-deb -x chrony_*.deb "
                  f"{build}/chrony/root")
        time.sleep(0.5)

        results = {name: [] for name, _ in servers}
        twice_ratios = []
        for run in range(runs):
            order = servers[run % len(servers):] + servers[:run % len(servers)]
            for name, port in order:
                sustained, peak, _ = drive(net, name, server, port, bench, gen_cores,
                                           load_args, budget)
                results[name].append((sustained, peak))
                print(f"run {run + 1} {name}: sustained {sustained:.0f}/s peak {peak:.0f}/s")
                if name == "tempusd":
                    # Offered twice the sustained rate of this run, for a few
                    # seconds: the replies against that sustained rate.
                    twice = max(2000, int(2 * sustained))
                    _, _, out = drive(net, "tempusd", server, "123", bench, gen_cores,
                                      ["--rates", str(twice), "--seconds", "3", "--threads",
                                       str(args.threads), "--ports", str(args.ports)], 60)
                    m = re.search(r"replies\s+(\d+)/s", out)
                    replies = float(m.group(1)) if m else 0.0
                    twice_ratios.append(ratio(replies, twice / 2))
                    print(f"run {run + 1} tempusd offered {twice}/s: {replies:.0f} replies/s = "
                          f"{twice_ratios[-1]:.2f} of its sustained rate")

        print()
        for name, rs in results.items():
            print(f"{name:8s} sustained {' '.join(f'{s:.0f}' for s, _ in rs)}"
                  f"  median {statistics.median(s for s, _ in rs):.0f}/s")
            print(f"{name:8s} peak      {' '.join(f'{p:.0f}' for _, p in rs)}"
                  f"  median {statistics.median(p for _, p in rs):.0f}/s")

        t_sus = statistics.median(s for s, _ in results["tempusd"])

        # The flood.
        idle = rss_mb(tpid)
        flood_rate = max(2000, int(2 * t_sus))
        honest = net.popen("host2", ["/usr/bin/python3", "-c", HONEST, server,
                                     str(flood_seconds + 10)],
                           stdout=subprocess.PIPE, text=True)
        time.sleep(2.0)
        flood = net.popen("host2", ["taskset", "-c", gen_cores, bench, "flood", SPOOF_NET,
                                    server, "123", str(flood_rate), str(flood_seconds)],
                          stdout=subprocess.PIPE, text=True)
        flood_start = time.time()
        during = []
        while flood.poll() is None:
            time.sleep(5.0)
            during.append(rss_mb(tpid))
        flood_end = time.time()
        time.sleep(1.0)
        after = rss_mb(tpid)
        lines = honest.communicate(timeout=flood_seconds + 30)[0].split()
        samples = [(float(lines[i]), int(lines[i + 1]), float(lines[i + 2]))
                   for i in range(0, len(lines) - 2, 3)]
        in_flood = [ok for t, ok, _ in samples if flood_start + 1 < t < flood_end - 1]
        after_flood = [(ok, ms) for t, ok, ms in samples if t >= flood_end]

        # A second flood, ended by SIGTERM to the daemon in its middle.
        flood2 = net.popen("host2", ["taskset", "-c", gen_cores, bench, "flood", SPOOF_NET,
                                     server, "123", str(flood_rate), "20"],
                           stdout=subprocess.DEVNULL)
        time.sleep(5.0)
        t0 = time.monotonic()
        os.kill(tpid, signal.SIGTERM)
        ended = wait_for(lambda: not os.path.exists(f"/proc/{tpid}")
                         or read(f"/proc/{tpid}/status").find("State:\tZ") >= 0, 15.0)
        term_s = time.monotonic() - t0
        testnet.end_process(flood2)

        print()
        for name, rs in results.items():
            print(f"{name:8s} median sustained {statistics.median(s for s, _ in rs):.0f}/s, "
                  f"median peak {statistics.median(p for _, p in rs):.0f}/s")
        shown = " ".join(f"{r:.2f}" for r in twice_ratios)
        print(f"tempusd offered twice its sustained rate answered {shown} of that rate, "
              f"median {statistics.median(twice_ratios):.2f}")
        print(f"tempusd RSS right after start {rss_start:.1f} MB; the ladder grew it to "
              f"{idle:.1f} MB")
        print(f"flood {flood_rate}/s from 65536 spoofed sources for {flood_seconds:.0f} s: "
              f"RSS before {idle:.1f} MB, during max {max(during or [0]):.1f} MB, "
              f"after {after:.1f} MB")
        print(f"honest client during the flood: {sum(in_flood)} of {len(in_flood)} answered; "
              f"after it: " + ", ".join(f"{'answered' if ok else 'lost'} in {ms:.1f} ms"
                                        for ok, ms in after_flood[:3]))
        print(f"SIGTERM during a flood: {'ended' if ended else 'still running'} after "
              f"{term_s:.2f} s")
        daemon_exit = None if not ended else daemon.wait(timeout=5)
        print(f"tempusd exit status {daemon_exit}")
        daemon = None
        sus = {n: [s for s, _ in rs] for n, rs in results.items()}
        peak = {n: [p for _, p in rs] for n, rs in results.items()}
        print("ratio tempusd/echo sustained %.3f peak %.3f (medians of the runs' ratios)" % (
            statistics.median(ratio(a, b) for a, b in zip(sus["tempusd"], sus["echo"])),
            statistics.median(ratio(a, b) for a, b in zip(peak["tempusd"], peak["echo"]))))
        if "chronyd" in results:
            print("ratio tempusd/chronyd sustained %.3f peak %.3f (medians of the runs' ratios)"
                  % (statistics.median(ratio(a, b) for a, b in zip(sus["tempusd"],
                                                                    sus["chronyd"])),
                     statistics.median(ratio(a, b) for a, b in zip(peak["tempusd"],
                                                                    peak["chronyd"]))))
    finally:
        if chrony is not None:
            testnet.end_process(chrony)
        if daemon is not None:
            daemon.stop()
        if runner is not None:
            runner.close()
        net.close()
        clock.close()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
