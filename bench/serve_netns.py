#!/usr/bin/python3
"""The serving benchmark on the real path: tempusd runs in a namespace of
its own (started by the test runner: no right to set the clock, the
simulated clock preloaded), and bench_serve's load generator drives it
from a second namespace over a veth pair. The bare echo server of
bench_serve runs beside the daemon in the same namespace and is driven the
same way first, as the limit of that path. Each step prints the replies per
second, the loss and the server's median receive-to-transmit time; the last
line is the ratio of the rates each server sustained with under 0.1 % loss.

Run by hand as root from the build tree's environment:
    TEMPUS_BINARY_DIR=build bench/serve_netns.py [--seconds 2]
        [--rates 50000,100000,200000,400000,800000] [--threads 4] [--ports 256]
        [--perf perf.data] [--tempusd PATH]
Every step is bounded; the namespaces and processes go at the end, also on
failure or interruption.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import simclock  # noqa: E402
import tempus_runner  # noqa: E402
import testnet  # noqa: E402

ECHO_PORT = "1123"


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def drive(net, name, addr, port, bench, load_args, budget):
    env = dict(os.environ, BENCH_SERVE_NAME=name)
    res = net.exec("host2", [bench, "load", addr, port, *load_args], env=env, timeout=budget)
    sys.stdout.write(res.stdout)
    sys.stdout.flush()
    if res.returncode != 0:
        raise RuntimeError(f"the load generator failed against {name}: {res.stderr}")
    m = re.search(r"sustained (\d+)/s", res.stdout)
    return float(m.group(1)) if m else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rates", default="50000,100000,200000,400000,800000")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--ports", type=int, default=256)
    ap.add_argument("--perf", help="record the daemon's profile into this file")
    ap.add_argument("--tempusd", help="the daemon to measure (default: the build tree's)")
    args = ap.parse_args()
    seconds = min(max(args.seconds, 0.2), 10.0)
    steps = len(args.rates.split(","))
    budget = steps * (seconds + 1.0) + 30
    load_args = ["--rates", args.rates, "--seconds", str(seconds),
                 "--threads", str(args.threads), "--ports", str(args.ports)]
    bench = os.path.join(simclock.build_dir(), "bench", "bench_serve")
    tempusd = args.tempusd or tempus_runner.program("tempusd")

    workdir = tempfile.mkdtemp(prefix="serve-bench-")
    os.chmod(workdir, 0o755)
    conf = os.path.join(workdir, "ntp.conf")
    log = os.path.join(workdir, "tempusd.log")
    with open(conf, "w") as f:
        f.write("# no associations, no rate limits: the daemon only answers clients\n")
    clock = simclock.SimClock.create(offset=0.0)
    net = testnet.TestNet(hosts=2)
    runner = None
    daemon = None
    perf = None
    try:
        server = net.host("host1").ipv4
        net.popen("host1", [bench, "echo", server, ECHO_PORT, str(int(budget))])
        time.sleep(0.3)
        echo = drive(net, "echo", server, ECHO_PORT, bench, load_args, budget)

        runner = net.runner("host1", clock)
        daemon = runner.start([tempusd, "-n", "-c", conf, "-l", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: "Listening on routing socket" in read(log)):
            raise RuntimeError("tempusd did not open its sockets:\n" + read(log))
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", args.perf, "-p",
                                     str(daemon.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        tempus = drive(net, "tempusd", server, "123", bench, load_args, budget)
        if perf is not None:
            perf.send_signal(2)
            perf.wait(timeout=30)
            perf = None
        print(f"sustained: tempusd {tempus:.0f}/s, echo {echo:.0f}/s")
        print(f"ratio tempusd/echo {tempus / echo if echo else 0.0:.3f}")
    finally:
        if perf is not None:
            testnet.end_process(perf)
        if daemon is not None:
            daemon.stop()
        if runner is not None:
            runner.close()
        net.close()
        clock.close()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
