"""The system's main job, shown on one machine without internet access.

A serving tempusd runs in one network namespace, a client tempusd in
another, both configured by the files in examples/. Each runs on a
simulated clock (tests/support/simclock): the server's is right, the
client's starts off by a fraction of a second and runs fast. The demo
prints the client's log lines as they come and, every few seconds, the
client clock's true error, until the client has stepped its clock and then
held it for a while. The client has run before: its drift file remembers
the frequency correction of an earlier run, so that it can hold its clock
at once instead of measuring the frequency for five minutes first. The
host's own clock is never touched: both daemons run through the test
runner, without the right to set the time.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "support"))

import simclock  # noqa: E402
import tempus_runner  # noqa: E402
import testnet  # noqa: E402

# Log lines of the client worth showing (the rest is start-up detail).
SHOWN = ("step", "time", "freq", "sync", "spike", "panic", "clock_", "kod", "exiting",
         "unreachable", "Cannot", "cannot")
# The client's own event line for its clock step: system address, status
# word, event code 0c, its name and the step.
STEP_EVENT = re.compile(r"0\.0\.0\.0 [0-9a-f]{4} 0c clock_step [-+]?\d+\.\d+ s")


class Daemon:
    def __init__(self, net, host, conf, clock, workdir, name, args=()):
        self.log = os.path.join(workdir, f"{name}.log")
        self.runner = net.runner(host, clock)
        self.proc = self.runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", conf, "-l", self.log, *args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._read = 0

    def new_lines(self):
        try:
            with open(self.log, errors="replace") as f:
                f.seek(self._read)
                text = f.read()
        except OSError:
            return []
        end = text.rfind("\n") + 1
        self._read += len(text[:end].encode())
        return text[:end].splitlines()

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.stop()
        self.runner.close()


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def show(lines, t0, events):
    for line in lines:
        if STEP_EVENT.search(line):
            events.append(line.strip())
            print(f"  {time.monotonic() - t0:6.1f} s  client event: {line.strip()}")
        elif any(k in line for k in SHOWN):
            print(f"  {time.monotonic() - t0:6.1f} s  client log: {line.strip()}")


def run(args):
    workdir = tempfile.mkdtemp(prefix="tempus-demo-")
    os.chmod(workdir, 0o755)
    net = server = client = None
    clocks = []
    try:
        net = testnet.TestNet(hosts=["timeserver", "client"])
        server_clock = simclock.SimClock.create()
        client_clock = simclock.SimClock.create(offset=args.offset, freq_ppm=args.freq)
        clocks = [server_clock, client_clock]
        examples = os.path.join(TOP, "examples")
        server = Daemon(net, "timeserver", os.path.join(examples, "demo-server.conf"),
                        server_clock, workdir, "server")
        if not wait_for(lambda: "Listening on routing socket" in server.text(), 20):
            print("demo: the server did not open its sockets; its log:")
            print(server.text())
            return 1
        print(f"server: tempusd pid {server.proc.pid} in namespace "
              f"{net.host('timeserver').netns} ({net.host('timeserver').ipv4}), clock right")
        # The client has run before: its drift file remembers the frequency
        # correction measured then, a little off from today's error.
        drift = os.path.join(workdir, "client.drift")
        with open(drift, "w") as f:
            f.write(f"{args.drift:.3f}\n")
        t0 = time.monotonic()
        client = Daemon(net, "client", os.path.join(examples, "demo-client.conf"),
                        client_clock, workdir, "client", ["-f", drift])
        print(f"client: tempusd pid {client.proc.pid} in namespace "
              f"{net.host('client').netns}, clock {args.offset:+.3f} s off, "
              f"running {args.freq:+.1f} ppm fast, drift file {args.drift:+.3f} ppm")
        print()
        print("    time    what happens (true error: the client's clock minus true time)")
        rows = []
        next_row = 0.0
        stepped_at = None
        seen = 0
        events = []
        while True:
            now = time.monotonic() - t0
            show(client.new_lines(), t0, events)
            for c in client_clock.calls(seen):
                seen = c.seq
                if c.pid == client.proc.pid and c.kind == "clock_settime" and c.result == 0:
                    error = (c.value[0] * 1e9 + c.value[1] - c.true_ns) * 1e-9
                    print(f"  {now:6.1f} s  client steps its clock "
                          f"(clock_settime): error now {error * 1e3:+.3f} ms")
                    if stepped_at is None:
                        stepped_at = now
            if now >= next_row:
                off = client_clock.true_offset()
                rows.append((now, off))
                print(f"  {now:6.1f} s  client clock true error {off * 1e3:+9.3f} ms")
                next_row += args.every
            if not client.running() or not server.running():
                print("demo: a daemon ended early")
                break
            if now >= args.duration:
                break
            time.sleep(0.2)
        show(client.new_lines(), t0, events)

        print()
        final = client_clock.true_offset()
        held = [abs(o) for t, o in rows if stepped_at is not None and t > stepped_at]
        if stepped_at is None:
            print(f"demo: the client never set its clock; its error is {final * 1e3:+.3f} ms")
            return 1
        print(f"demo: the client stepped its clock after {stepped_at:.1f} s; since then its "
              f"error stayed within {max(held) * 1e3 if held else abs(final) * 1e3:.3f} ms "
              f"(now {final * 1e3:+.3f} ms)")
        if events:
            print(f"demo: the client logged its own step event: {events[0]}")
        else:
            print("demo: the client logged no clock_step event line")
        return 0 if abs(final) < 0.01 and events else 1
    finally:
        for d in (client, server):
            if d is not None:
                d.stop()
        for c in clocks:
            c.close()
        if net is not None:
            net.close()
        shutil.rmtree(workdir, ignore_errors=True)


def _interrupt(_sig, _frame):
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description="Shows a client tempusd setting and holding "
                                             "its clock by a server tempusd.")
    ap.add_argument("--offset", type=float, default=0.3, help="client clock error at start, s")
    ap.add_argument("--freq", type=float, default=40.0, help="client clock frequency error, ppm")
    ap.add_argument("--drift", type=float, default=-38.0,
                    help="the client's drift file: frequency correction it remembers, ppm")
    ap.add_argument("--duration", type=float, default=150.0, help="how long to watch, s")
    ap.add_argument("--every", type=float, default=10.0, help="seconds between table rows")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("demo: needs root (network namespaces); run it through scripts/demo.sh",
              file=sys.stderr)
        return 2
    # Ctrl-C, a hang-up or a kill end the watch through the clean-up below
    # (the daemons, both namespaces, the clock files and the logs all go).
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _interrupt)
    try:
        return run(args)
    except KeyboardInterrupt:
        print("\ndemo: interrupted; cleaned up")
        return 130


if __name__ == "__main__":
    sys.exit(main())
