#!/usr/bin/python3
"""The serving benchmark on the real path: tempusd, chronyd and a bare
recvmmsg/sendmmsg echo server run side by side in one namespace, each
pinned to a core of its own, and bench_serve's load generator drives them
in turn from a second namespace (on other cores) over the test network,
in alternating order, several runs. The echo has the system's default
socket buffers, as chronyd has (the line "receive buffers" shows each
server's). Each step of the rate ladder prints the replies per second, the
loss and the server's median receive-to-transmit time; per server and run
the sustained rate (under 0.1 % loss) and the peak of replies are kept.
Each run also offers every server a fixed rate (--cost-rate, 60 k/s) and
takes its CPU time per request from the scheduler's count (and the part of
it spent in the kernel, divided as the kernel's tick samples divide it),
and its system calls and delivered signals per request with perf (when
installed). chronyd's CPU per request over the time tempusd's requests
take in the kernel alone is the bound the kernel sets on their ratio. With
--profile DIR a third window samples the server with perf record and
prints the kernel's share of its samples and its own busiest functions,
and so does a window in the middle of each daemon's flood. In
each run tempusd is also offered twice its sustained rate of that run, and
the median of its replies against that rate is printed.

The flood case then sends client requests from 65536 spoofed sources at
twice tempusd's median sustained rate for --flood-seconds, to tempusd and
then to chronyd, from as many generator processes as the rate needs (the
line gives the rate reached), with an honest client polling once a second
beside it: the share of its requests answered, its median round trip and
its median offset error (the offset it computes against the server's true
offset: the simulated clock's for tempusd, none for chronyd, which serves
the host's clock), and the daemon's memory (RSS) before, during and after.
A second flood ends with SIGTERM to tempusd. The last lines are the
medians and ratios of the runs and the goals, each met or UNMET.

tempusd is started by the test runner (no right to set the clock, the
simulated clock preloaded). chronyd comes from Debian's package, fetched
with `apt-get download chrony` and unpacked into the build tree (never
installed), and runs as `chronyd -x -d -u root -f CONF` under
`setpriv --bounding-set=-sys_time` in its namespace.

Run by hand as root from the build tree's environment:
    TEMPUS_BINARY_DIR=build bench/serve_netns.py [--runs 5] [--seconds 1]
        [--rates 1000,2000,...] [--cost-rate 60000] [--flood-seconds 60]
        [--cores 9,10,11,12,13,14] [--tempusd PATH] [--profile DIR]
Every step is bounded; the namespaces and processes go at the end, also on
failure or interruption.
"""

import argparse
import glob
import itertools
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
NTP_EPOCH = 2208988800
# What one flood process is asked for at most: one reaches about 115 k/s
# alone, less beside others on a shared machine.
FLOOD_PER_PROCESS = 80000

# The honest client: one request a second, its round trip, and the offset
# it computes from its own clock (the host's real one) and the reply's
# receive and transmit stamps.
HONEST = r"""
import socket, struct, sys, time
addr, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def stamp(b, o):
    sec, frac = struct.unpack_from("!II", b, o)
    return sec - %d + frac / 4294967296.0
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    t0 = time.monotonic()
    req = bytearray(48); req[0] = 0x23; struct.pack_into("!I", req, 44, n)
    t1 = time.time()
    s.sendto(req, (addr, port))
    ok, offset = 0, 0.0
    try:
        while True:
            rep, _ = s.recvfrom(512)
            if len(rep) >= 48 and rep[24:32] == req[40:48]:
                t4 = time.time()
                offset = ((stamp(rep, 32) - t1) + (stamp(rep, 40) - t4)) / 2
                ok = 1
                break
    except socket.timeout:
        pass
    print("%%.3f %%d %%.3f %%.6f" %% (t1, ok, (time.monotonic() - t0) * 1000, offset), flush=True)
    n += 1
    time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
""" % NTP_EPOCH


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


# Every server and generator runs at this niceness, so that the builds and
# tests of others on a shared machine take less of their cores (--nice).
NICE = ["nice", "-n", "-10"]


def pin(pid, core):
    """Pins every thread of pid to core, at the benchmark's niceness."""
    subprocess.run(["taskset", "-a", "-p", "-c", str(core), str(pid)],
                   stdout=subprocess.DEVNULL, check=False)
    for task in glob.glob(f"/proc/{pid}/task/*"):
        subprocess.run(["renice", "-n", NICE[2], "-p", os.path.basename(task)],
                       stdout=subprocess.DEVNULL, check=False)


def drive(net, name, addr, port, bench, gen_cores, load_args, budget):
    env = dict(os.environ, BENCH_SERVE_NAME=name)
    res = net.exec("host2", [*NICE, "taskset", "-c", gen_cores, bench, "load", addr, port,
                             *load_args],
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


def median(values, default=float("nan")):
    values = list(values)
    return statistics.median(values) if values else default


def cpu_ns(pid):
    """The CPU time of every thread of pid so far, in ns (the scheduler's count)."""
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        fields = read(stat).split()
        if fields:
            total += int(fields[0])
    return total


def cpu_split(pid):
    """The time every thread of pid spent so far in its own code and in the
    kernel on its behalf, in s (the kernel's tick-sampled utime and stime)."""
    tick = os.sysconf("SC_CLK_TCK")
    user = kernel = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        fields = read(stat).rpartition(")")[2].split()
        if len(fields) > 12:
            user += int(fields[11])
            kernel += int(fields[12])
    return user / tick, kernel / tick


def socket_buffers(netns, port):
    """The receive buffer (octets) of the UDP sockets bound to port in netns."""
    out = subprocess.run(["ip", "netns", "exec", netns, "ss", "-uanm", f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    return sorted({int(v) for v in re.findall(r"rb(\d+)", out)})


_profiles = itertools.count(1)


def profile_window(name, pid, window, directory):
    """Samples where the server's CPU goes for one window (perf record) and
    prints the kernel's share and its own code's busiest functions."""
    data = os.path.join(directory, f"{name}-{next(_profiles)}.data")
    subprocess.run(["perf", "record", "-q", "-o", data, "-p", str(pid), "--", "sleep",
                    str(window)], capture_output=True, timeout=window + 30)
    res = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "sym"],
                         capture_output=True, text=True, timeout=120)
    rows = [re.match(r"\s*([\d.]+)%\s+\[([.k])\]\s+(.*)", line)
            for line in res.stdout.splitlines()]
    rows = [(float(m.group(1)), m.group(2), m.group(3).strip()) for m in rows if m]
    kernel = sum(share for share, kind, _ in rows if kind == "k")
    own = [(share, sym) for share, kind, sym in rows if kind == "."]
    top = ", ".join(f"{sym} {share:.1f} %" for share, sym in own[:6])
    print(f"{name:8s} profile ({data}): kernel {kernel:.1f} % of its samples, its own code "
          f"{sum(share for share, _ in own):.1f} %: {top}")


def cost_case(net, name, server, port, pid, bench, gen_cores, rate, args):
    """Offered rate for a few seconds: the server's CPU time per reply, and its
    system calls and delivered signals per reply counted by perf, each in a
    window of its own (the tracepoints cost a little CPU themselves)."""
    window = 2.5
    windows = 3 if args.profile else 2
    env = dict(os.environ, BENCH_SERVE_NAME=name)
    load = net.popen("host2", [*NICE, "taskset", "-c", gen_cores, bench, "load", server, port,
                               "--rates", str(rate), "--seconds", str(windows * window + 1.0),
                               "--threads", str(args.threads), "--ports", str(args.ports)],
                     stdout=subprocess.PIPE, text=True, env=env)
    time.sleep(0.5)
    c0, t0, split0 = cpu_ns(pid), time.monotonic(), cpu_split(pid)
    time.sleep(window)
    c1, t1, split1 = cpu_ns(pid), time.monotonic(), cpu_split(pid)
    counts = {}
    if shutil.which("perf"):
        res = subprocess.run(["perf", "stat", "-x,", "-e",
                              "raw_syscalls:sys_enter,signal:signal_deliver", "-p", str(pid),
                              "--", "sleep", str(window)], capture_output=True, text=True,
                             timeout=window + 30)
        for line in res.stderr.splitlines():
            f = line.split(",")
            if len(f) > 2 and f[0].strip().isdigit():
                counts[f[2]] = int(f[0])
        if args.profile:
            profile_window(name, pid, window, args.profile)
    out = load.communicate(timeout=60)[0]
    m = re.search(r"replies\s+(\d+)/s", out)
    replies = float(m.group(1)) if m else 0.0
    cpu_us = (c1 - c0) / 1000.0 / (replies * (t1 - t0)) if replies else float("nan")
    # The scheduler's total divided as the kernel's tick samples divide it.
    user_s, kernel_s = (split1[0] - split0[0]), (split1[1] - split0[1])
    kernel_share = kernel_s / (user_s + kernel_s) if user_s + kernel_s > 0 else float("nan")
    calls = counts.get("raw_syscalls:sys_enter")
    sigs = counts.get("signal:signal_deliver")
    per = replies * window
    res = {"replies": replies, "cpu_us": cpu_us, "kernel_us": cpu_us * kernel_share,
           "calls": calls / per if calls is not None and per else float("nan"),
           "signals": sigs / per if sigs is not None and per else float("nan")}
    print(f"{name:8s} at {rate}/s: replies {replies:.0f}/s, CPU per request {cpu_us:.2f} us, "
          f"{res['kernel_us']:.2f} us of it in the kernel, system calls per request "
          f"{res['calls']:.2f}, signals per request {res['signals']:.3f}")
    sys.stdout.flush()
    return res


def flood_case(net, name, server, port, pid, bench, rate, seconds, gen_cores, honest_core,
               server_offset, profile=None):
    """A flood of requests from 65536 spoofed sources at rate for seconds,
    with an honest client polling once a second beside it. The flood takes
    as many generator processes as the rate needs. With profile (a
    directory) a window in the flood's middle is sampled as the cost case
    does."""
    procs = max(1, -(-rate // FLOOD_PER_PROCESS))
    cores = gen_cores.split(",")
    honest = net.popen("host2", [*NICE, "taskset", "-c", honest_core, "/usr/bin/python3", "-c",
                                 HONEST,
                                 server, port, str(seconds + 10)],
                       stdout=subprocess.PIPE, text=True)
    time.sleep(2.0)
    idle = rss_mb(pid)
    floods = [net.popen("host2", [*NICE, "taskset", "-c", cores[i % len(cores)], bench, "flood",
                                  SPOOF_NET, server, port, str(rate / procs), str(seconds),
                                  str(12345 + 7919 * i)],
                        stdout=subprocess.PIPE, text=True) for i in range(procs)]
    flood_start = time.time()
    off0 = server_offset()
    during = []
    if profile:
        window = min(5.0, seconds / 3)
        time.sleep(seconds / 2 - window / 2)
        profile_window(f"{name}-flood", pid, window, profile)
    while any(f.poll() is None for f in floods):
        time.sleep(min(5.0, seconds / 4))
        during.append(rss_mb(pid))
    flood_end = time.time()
    off1 = server_offset()
    sent, took = 0, 0.0
    for f in floods:
        m = re.search(r"flood sent (\d+) in ([\d.]+) s", f.communicate(timeout=30)[0])
        if m:
            sent += int(m.group(1))
            took = max(took, float(m.group(2)))
    reached = sent / took if took else 0.0
    time.sleep(1.0)
    after_rss = rss_mb(pid)
    lines = honest.communicate(timeout=seconds + 30)[0].split("\n")
    samples = []
    for line in lines:
        f = line.split()
        if len(f) == 4:
            samples.append((float(f[0]), int(f[1]), float(f[2]), float(f[3])))
    true_offset = (off0 + off1) / 2
    in_flood = [s for s in samples if flood_start + 1 < s[0] < flood_end - 1]
    answered = [s for s in in_flood if s[1]]
    after = [s for s in samples if s[0] >= flood_end]
    res = {
        "reached": reached,
        "share": len(answered) / len(in_flood) if in_flood else 0.0,
        "rtt_ms": median((s[2] for s in answered), float("inf")),
        "offset_ms": median((abs(s[3] - true_offset) * 1000 for s in answered), float("inf")),
        "idle": idle, "during": max(during or [float("nan")]), "after": after_rss,
    }
    print(f"{name:8s} flood {reached:.0f}/s reached ({rate}/s asked, {procs} generator "
          f"processes) from 65536 spoofed sources for {seconds:.0f} s: honest client answered "
          f"{len(answered)} of {len(in_flood)} ({100 * res['share']:.0f} %), median round trip "
          f"{res['rtt_ms']:.2f} ms, median offset error {res['offset_ms']:.3f} ms; after it: "
          + (", ".join(f"{'answered' if s[1] else 'lost'} in {s[2]:.1f} ms" for s in after[:3])
             or "no sample"))
    print(f"{name:8s} RSS before {idle:.1f} MB, during max {res['during']:.1f} MB, "
          f"after {after_rss:.1f} MB")
    sys.stdout.flush()
    return res


def goal(text, value, met):
    print(f"goal {text}: {value} {'met' if met else 'UNMET'}")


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
    ap.add_argument("--cost-rate", type=int, default=60000,
                    help="the rate at which CPU time and system calls per request are taken")
    ap.add_argument("--flood-seconds", type=float, default=60.0)
    ap.add_argument("--cores", default="9,10,11,12,13,14",
                    help="echo, tempusd, chronyd, then the generator's cores")
    ap.add_argument("--nice", type=int, default=-10,
                    help="the niceness of the servers and the generator")
    ap.add_argument("--tempusd", help="the daemon to measure (default: the build tree's)")
    ap.add_argument("--chronyd", help="chronyd unpacked from Debian's package")
    ap.add_argument("--profile", metavar="DIR",
                    help="also sample each server's CPU in its cost window and in its flood "
                         "with perf record, keeping the data in DIR")
    args = ap.parse_args()
    NICE[2] = str(min(max(args.nice, -20), 19))
    seconds = min(max(args.seconds, 0.2), 10.0)
    runs = min(max(args.runs, 1), 20)
    flood_seconds = min(max(args.flood_seconds, 5.0), 120.0)
    cost_rate = min(max(args.cost_rate, 1000), 1000000)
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
    total_budget = int(runs * 3 * (budget + 70) + 3 * flood_seconds + 300)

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
        net.popen("host1", [*NICE, "taskset", "-c", cores[0], bench, "echo", server, ECHO_PORT,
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
        pids = {"echo": pid_of(ns1, "bench_serve"), "tempusd": tpid}
        if chronyd:
            chrony = net.popen("host1", [*NICE, "taskset", "-c", cores[2], "setpriv",
                                         "--bounding-set=-sys_time", chronyd, "-x", "-d",
                                         "-u", "root", "-f", chrony_conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            if chrony.poll() is not None:
                raise RuntimeError("chronyd did not start")
            servers.append(("chronyd", CHRONY_PORT))
            pids["chronyd"] = pid_of(ns1, "chronyd")
        else:
            print("chronyd not found: apt-get download chrony; dpkg-deb -x chrony_*.deb "
                  f"{build}/chrony/root")
        time.sleep(0.5)

        results = {name: [] for name, _ in servers}
        costs = {name: [] for name, _ in servers}
        twice_ratios = []
        for run in range(runs):
            order = servers[run % len(servers):] + servers[:run % len(servers)]
            for name, port in order:
                sustained, peak, _ = drive(net, name, server, port, bench, gen_cores,
                                           load_args, budget)
                results[name].append((sustained, peak))
                print(f"run {run + 1} {name}: sustained {sustained:.0f}/s peak {peak:.0f}/s")
                costs[name].append(cost_case(net, name, server, port, pids[name], bench,
                                             gen_cores, cost_rate, args))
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
        buffers = {name: socket_buffers(ns1, port) for name, port in servers}
        print("receive buffers (octets): " + ", ".join(
            f"{n} {'/'.join(str(b) for b in bs) or '?'}" for n, bs in buffers.items()))

        t_sus = statistics.median(s for s, _ in results["tempusd"])

        # The floods, at twice tempusd's sustained rate for each daemon alike.
        flood_rate = max(2000, int(2 * t_sus))
        print()
        floods = {"tempusd": flood_case(net, "tempusd", server, "123", tpid, bench, flood_rate,
                                        flood_seconds, gen_cores, cores[0], clock.true_offset,
                                        args.profile)}
        if "chronyd" in pids:
            # chronyd serves the host's own clock, which the client reads too.
            floods["chronyd"] = flood_case(net, "chronyd", server, CHRONY_PORT,
                                           pids["chronyd"], bench, flood_rate, flood_seconds,
                                           gen_cores, cores[0], lambda: 0.0, args.profile)

        # A second flood, ended by SIGTERM to the daemon in its middle.
        gen = gen_cores.split(",")
        flood2 = [net.popen("host2", [*NICE, "taskset", "-c", gen[i % len(gen)], bench,
                                      "flood", SPOOF_NET, server, "123",
                                      str(flood_rate / 2), "20", str(777 + i)],
                            stdout=subprocess.DEVNULL) for i in range(2)]
        time.sleep(5.0)
        t0 = time.monotonic()
        os.kill(tpid, signal.SIGTERM)
        ended = wait_for(lambda: not os.path.exists(f"/proc/{tpid}")
                         or read(f"/proc/{tpid}/status").find("State:\tZ") >= 0, 15.0)
        term_s = time.monotonic() - t0
        for f in flood2:
            testnet.end_process(f)

        print()
        for name, rs in results.items():
            print(f"{name:8s} median sustained {statistics.median(s for s, _ in rs):.0f}/s, "
                  f"median peak {statistics.median(p for _, p in rs):.0f}/s, median CPU per "
                  f"request at {cost_rate}/s {median(c['cpu_us'] for c in costs[name]):.2f} us "
                  f"({median(c['kernel_us'] for c in costs[name]):.2f} us in the kernel), "
                  f"system calls {median(c['calls'] for c in costs[name]):.2f}, signals "
                  f"{median(c['signals'] for c in costs[name]):.3f} per request")
        shown = " ".join(f"{r:.2f}" for r in twice_ratios)
        print(f"tempusd offered twice its sustained rate answered {shown} of that rate, "
              f"median {statistics.median(twice_ratios):.2f}")
        print(f"tempusd RSS right after start {rss_start:.1f} MB; before the flood "
              f"{floods['tempusd']['idle']:.1f} MB")
        print(f"SIGTERM during a flood: {'ended' if ended else 'still running'} after "
              f"{term_s:.2f} s")
        daemon_exit = None if not ended else daemon.wait(timeout=5)
        print(f"tempusd exit status {daemon_exit}")
        daemon = None
        sus = {n: [s for s, _ in rs] for n, rs in results.items()}
        peak = {n: [p for _, p in rs] for n, rs in results.items()}
        te_s = median(ratio(a, b) for a, b in zip(sus["tempusd"], sus["echo"]))
        te_p = median(ratio(a, b) for a, b in zip(peak["tempusd"], peak["echo"]))
        print("ratio tempusd/echo sustained %.3f peak %.3f (medians of the runs' ratios)"
              % (te_s, te_p))
        print()
        t_cpu = median(c["cpu_us"] for c in costs["tempusd"])
        tf = floods["tempusd"]
        if "chronyd" in results:
            tc_s = median(ratio(a, b) for a, b in zip(sus["tempusd"], sus["chronyd"]))
            tc_p = median(ratio(a, b) for a, b in zip(peak["tempusd"], peak["chronyd"]))
            print("ratio tempusd/chronyd sustained %.3f peak %.3f (medians of the runs' ratios)"
                  % (tc_s, tc_p))
            c_cpu = median(c["cpu_us"] for c in costs["chronyd"])
            cf = floods["chronyd"]
            # Even with no cost of its own code, a server cannot answer faster
            # than the kernel's work for its requests allows: chronyd's CPU
            # per request over tempusd's kernel time per request bounds the
            # ratio of the two at the same CPU.
            t_kernel = median(c["kernel_us"] for c in costs["tempusd"])
            print("bound the kernel sets on tempusd/chronyd: %.3f (chronyd's %.2f us per request "
                  "against the %.2f us tempusd's requests take in the kernel alone)"
                  % (ratio(c_cpu, t_kernel), c_cpu, t_kernel))
            goal("tempusd/chronyd sustained >= 1.3", f"{tc_s:.3f}", tc_s >= 1.3)
            goal("tempusd/chronyd peak >= 1.3", f"{tc_p:.3f}", tc_p >= 1.3)
            goal(f"CPU per request at {cost_rate}/s tempusd <= chronyd",
                 f"{t_cpu:.2f} us against {c_cpu:.2f} us", t_cpu <= c_cpu)
            goal("flood: honest client answered by tempusd at least as often as by chronyd",
                 f"{100 * tf['share']:.0f} % against {100 * cf['share']:.0f} %",
                 tf["share"] >= cf["share"])
            goal("flood: its median round trip within twice chronyd's",
                 f"{tf['rtt_ms']:.2f} ms against {cf['rtt_ms']:.2f} ms",
                 tf["rtt_ms"] <= 2 * cf["rtt_ms"])
        goal("tempusd/echo sustained >= 0.9", f"{te_s:.3f}", te_s >= 0.9)
        goal("tempusd/echo peak >= 0.9", f"{te_p:.3f}", te_p >= 0.9)
        goal("flood: the honest client's offset error within 1 ms",
             f"{tf['offset_ms']:.3f} ms", tf["offset_ms"] <= 1.0)
        goal("flood: RSS within idle (right after start) + 16 MB",
             f"{tf['during']:.1f} MB against {rss_start:.1f} + 16 MB",
             tf["during"] <= rss_start + 16)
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
