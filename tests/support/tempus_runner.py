"""The one way end-to-end tests start a program of ours.

A program started here runs
  - inside a network namespace of the test (a fresh one unless one is given),
  - without the right to set the host's clock: CAP_SYS_TIME is removed from
    its bounding and inheritable sets (setpriv), so even a mistake cannot
    reach the real clock,
  - on a simulated clock: the shim is preloaded with SIMCLOCK_STATE naming
    the clock's state file.
The runner refuses to go on unless the simulated clock is active in the
started program itself: the shim registers every process that loads it in
the state file, and the runner waits for the started pid to appear there
(and checks, while it lives, that it holds no CAP_SYS_TIME). A first,
throw-away start of a trivial program checks the whole chain beforehand.

Python:
    with Runner(clock=SimClock.create(offset=0.1)) as r:
        res = r.run([probe, "read"])                 # CompletedProcess
        p = r.start([tempusd, "-n", ...])            # Started; p.stop()
        d = r.start_daemon(["-c", conf], log)         # once its sockets are open

Command line (later demos use it):
    python3 tempus_runner.py [--netns NAME] [--clock STATEFILE] [--user USER]
                             [--offset S] [--freq PPM] -- program args...
"""

import argparse
import os
import pwd
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import simclock  # noqa: E402
import testnet  # noqa: E402
from waiting import wait_for  # noqa: E402

SETPRIV = "/usr/bin/setpriv"
ENV = "/usr/bin/env"
CAP_SYS_TIME = 25
# The daemon's last start-up line: its sockets are open once it is logged.
DAEMON_READY = "Listening on routing socket"
_CAP_KEYS = ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")


def read_log(path):
    """A log file's text so far; empty while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class SimClockNotActive(RuntimeError):
    """The started program does not run on the simulated clock."""


def program(name):
    """The path of a program of the build tree (tempusd, simclock_probe, ...)."""
    b = simclock.build_dir()
    for p in (os.path.join(b, name, name), os.path.join(b, "tests", "support", name),
              os.path.join(b, "util", name), os.path.join(b, name)):
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    raise FileNotFoundError(f"{name} is not built in {b}")


def _caps(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    caps = {}
    for line in lines:
        key, _, val = line.partition(":")
        if key in _CAP_KEYS:
            caps[key] = int(val.strip(), 16)
    return caps


def _holds_sys_time(caps):
    return any(v & (1 << CAP_SYS_TIME) for v in caps.values())


class Started:
    """A program started by the runner."""

    def __init__(self, proc, argv):
        self.proc = proc
        self.argv = argv
        self.pid = proc.pid

    def poll(self):
        return self.proc.poll()

    def wait(self, timeout=None):
        return self.proc.wait(timeout=timeout)

    def communicate(self, input=None, timeout=None):
        return self.proc.communicate(input=input, timeout=timeout)

    def send_signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Ends the program (and its process group); returns its exit status."""
        return testnet.end_process(self.proc, sig, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Runner:
    def __init__(self, clock=None, netns=None, user=None, shim=None, env=None,
                 without_simclock_for_safety_test=False, verify_timeout=10.0, devns=None,
                 extra_preload=None):
        """clock: a SimClock (a fresh one when None); netns: a namespace name
        or a testnet.Host (a fresh namespace when None); user: a user name or uid to run as;
        devns: a devns.DeviceNamespace the programs start inside (its /dev,
        /etc/ntp, /var/spool/lock and IPC keys); extra_preload: a further
        library preloaded after the clock shim (the device shim).
        without_simclock_for_safety_test starts programs on the real clock
        (still without CAP_SYS_TIME): only the safety-net test uses it."""
        self._unsafe = without_simclock_for_safety_test
        self._own_clock = clock is None and not self._unsafe
        self.clock = simclock.SimClock.create() if self._own_clock else clock
        netns = getattr(netns, "netns", netns)  # a testnet.Host will do
        self._own_netns = netns is None
        self.netns = testnet.create_netns("r") if self._own_netns else netns
        self.user = user
        self.shim = os.path.abspath(shim or simclock.shim_path())
        self.env = dict(env or {})
        self.verify_timeout = verify_timeout
        self.devns = devns
        self.extra_preload = extra_preload
        self._checked = False
        self._started = []
        if not self._unsafe and self.clock is None:
            raise SimClockNotActive("no simulated clock given")

    # -- the command line --
    def _user_args(self, user):
        if user is None:
            return []
        pw = pwd.getpwuid(user) if isinstance(user, int) else pwd.getpwnam(user)
        if self.clock is not None:
            # The program's shim must be able to map the clock state.
            os.chown(self.clock.path, pw.pw_uid, pw.pw_gid)
        return [f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}", "--clear-groups"]

    def command(self, argv, user=None):
        """The full command that starts argv."""
        user = self.user if user is None else user
        # The network namespace first: its name lives in the host's mounts.
        cmd = ["ip", "netns", "exec", self.netns]
        if self.devns is not None:
            cmd += self.devns.enter_prefix()
        cmd += [SETPRIV, "--bounding-set=-sys_time",
               "--inh-caps=-sys_time", *self._user_args(user), "--", ENV]
        if not self._unsafe:
            preload = self.shim + (f":{self.extra_preload}" if self.extra_preload else "")
            cmd += [f"LD_PRELOAD={preload}", f"SIMCLOCK_STATE={self.clock.path}"]
        cmd += [f"{k}={v}" for k, v in self.env.items()]
        return cmd + [str(a) for a in argv]

    def _popen(self, argv, user=None, env_extra=None, **kw):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "SIMCLOCK_STATE")}
        env.update(env_extra or {})
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("text", True)
        proc = subprocess.Popen(self.command(argv, user), env=env, start_new_session=True, **kw)
        testnet.register_process(proc)
        return proc

    # -- the checks --
    def _clients_count(self):
        return len(self.clock.clients()) if self.clock is not None else 0

    def _verify(self, proc, before, what):
        """Waits until proc is seen on the simulated clock; ends it and raises otherwise."""
        deadline = time.monotonic() + self.verify_timeout
        while True:
            # Read the rights only after the hand-over: rights read from
            # ip or setpriv would be theirs, not the program's.
            caps = None
            if proc.poll() is None and self._exec_done(proc.pid):
                caps = _caps(proc.pid)
            if caps and _holds_sys_time(caps):
                testnet.end_process(proc, signal.SIGKILL)
                raise SimClockNotActive(f"{what}: the program holds CAP_SYS_TIME")
            if self._unsafe:
                return
            if any(pid == proc.pid for pid, _ in self.clock.clients()[before:]):
                return
            if proc.poll() is not None or time.monotonic() > deadline:
                if any(pid == proc.pid for pid, _ in self.clock.clients()[before:]):
                    return
                testnet.end_process(proc, signal.SIGKILL)
                raise SimClockNotActive(
                    f"{what}: the simulated clock is not active in the started program")
            time.sleep(0.005)

    @staticmethod
    def _exec_done(pid):
        # Capabilities are final only once setpriv has handed over to env;
        # before that the child may still be this interpreter between fork
        # and exec, with all of root's rights.
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return False
        if os.path.realpath(exe) == os.path.realpath(sys.executable):
            return False
        return os.path.basename(exe) not in ("ip", "setpriv", "nsenter")

    def preflight(self):
        """Checks the whole chain once with a trivial program."""
        if self._checked:
            return
        before = self._clients_count()
        proc = self._popen(["/bin/cat", "/proc/self/status"])
        out, err = proc.communicate(timeout=30)
        testnet.end_process(proc)
        caps = {}
        for line in out.splitlines():
            key, _, val = line.partition(":")
            if key in _CAP_KEYS:
                caps[key] = int(val.strip(), 16)
        if proc.returncode != 0 or len(caps) != len(_CAP_KEYS):
            raise SimClockNotActive(f"the runner's chain does not work: {err.strip()}")
        if _holds_sys_time(caps):
            raise SimClockNotActive("programs would hold CAP_SYS_TIME")
        if not self._unsafe and not any(pid == proc.pid for pid, _ in self.clock.clients()[before:]):
            raise SimClockNotActive("the shim does not load: " + (err.strip() or self.shim))
        self._checked = True

    # -- starting --
    def start(self, argv, user=None, env_extra=None, **popen_kw):
        """Starts argv; returns once it runs on the simulated clock."""
        self.preflight()
        before = self._clients_count()
        proc = self._popen(argv, user, env_extra, **popen_kw)
        self._verify(proc, before, str(argv[0]))
        started = Started(proc, argv)
        self._started.append(started)
        return started

    def start_daemon(self, args, log, timeout=20.0, **popen_kw):
        """Starts `tempusd -n -l log` with args; returns once its log says its
        sockets are open, or raises RuntimeError with the log."""
        popen_kw.setdefault("stdout", subprocess.DEVNULL)
        popen_kw.setdefault("stderr", subprocess.DEVNULL)
        started = self.start([program("tempusd"), "-n", "-l", log, *args], **popen_kw)
        if not wait_for(lambda: DAEMON_READY in read_log(log), timeout, 0.1):
            raise RuntimeError("tempusd did not open its sockets:\n" + read_log(log))
        return started

    def run(self, argv, timeout=60, input=None, user=None, env_extra=None, **popen_kw):
        """Runs argv to its end; a CompletedProcess with its output."""
        if input is not None:
            popen_kw["stdin"] = subprocess.PIPE
        self.preflight()
        before = self._clients_count()
        proc = self._popen(argv, user, env_extra, **popen_kw)
        try:
            out, err = proc.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            testnet.end_process(proc, signal.SIGKILL)
            raise
        finally:
            testnet.end_process(proc)
        self._verify(proc, before, str(argv[0]))
        return subprocess.CompletedProcess(argv, proc.returncode, out, err)

    def close(self):
        for s in self._started:
            s.stop()
            for stream in (s.proc.stdin, s.proc.stdout, s.proc.stderr):
                if stream:
                    stream.close()
        self._started = []
        if self._own_netns and self.netns:
            testnet.delete_netns(self.netns)
            self.netns = None
        if self._own_clock and self.clock is not None:
            self.clock.close()
            self.clock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv=None):
    ap = argparse.ArgumentParser(
        description="Runs a program of ours in a test namespace, on a simulated clock, "
                    "without the right to set the host's clock.")
    ap.add_argument("--netns", help="an existing namespace (default: a fresh one)")
    ap.add_argument("--clock", help="an existing clock state file (default: a fresh clock)")
    ap.add_argument("--offset", type=float, default=0.0, help="error of a fresh clock, seconds")
    ap.add_argument("--freq", type=float, default=0.0, help="frequency error of a fresh clock, ppm")
    ap.add_argument("--user", help="run as this user")
    ap.add_argument("--without-simclock-for-safety-test", action="store_true",
                    help=argparse.SUPPRESS)
    ap.add_argument("program", nargs=argparse.REMAINDER)
    args = ap.parse_args(argv)
    prog = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not prog:
        ap.error("no program given")
    clock = None
    if args.clock:
        clock = simclock.SimClock.open(args.clock)
    elif not args.without_simclock_for_safety_test:
        clock = simclock.SimClock.create(offset=args.offset, freq_ppm=args.freq)
    runner = Runner(clock=clock, netns=args.netns, user=args.user,
                    without_simclock_for_safety_test=args.without_simclock_for_safety_test)
    try:
        p = runner.start(prog, stdin=None, stdout=None, stderr=None)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, lambda s, _f: p.send_signal(s))
        rc = p.wait()
    except SimClockNotActive as e:
        print(f"tempus_runner: refusing: {e}", file=sys.stderr)
        rc = 125
    finally:
        runner.close()
        if clock is not None and not args.clock:
            clock.close()
    return rc if rc >= 0 else 128 - rc


if __name__ == "__main__":
    sys.exit(main())
