"""Pulse-per-second clocks end to end, through the device shim's PPS sources
(assert pulses at true seconds plus a phase, stamped by the simulated
clock, answered over the linux/pps.h requests). Two daemons run side by
side in one device namespace, each on a simulated clock of its own without
error and a preferred local clock that synchronises it (the pulses are used
only once the system is synchronised):

  daemon A: PPS clock unit 0 on /dev/pps0 (phase PHASE, fudge time1 TIME1,
            flag4); unit 2 on a file that is no PPS source; unit 3 with no
            device at all.
  daemon B: PPS clock unit 1 on /dev/pps1, every second pulse lost (flag4);
            Spectracom unit 0 whose pty is also a PPS source (fudge flag1,
            codes with fudge time2 CODE_TIME2 so their samples stand apart);
            Spectracom unit 1 with flag1 on a bare pty."""

import bisect
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import devns
import ptyharness
import simclock
import systest
import tempus_runner

PHASE_NS = 100000     # pulses 0.1 ms after each true second
TIME1 = 0.000250      # PPS clock unit 0's fudge time1
SPEC_PHASE_NS = 2000000
CODE_TIME2 = 0.3      # the Spectracom codes' fudge time2, s
RUN = 50


# A mode 3 request to the daemon; prints the answer's reference identifier.
ASK_REFID = """
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for _ in range(3):
    s.sendto(bytes([0x23]) + bytes(47), ("127.0.0.1", 123))
    try:
        pkt = s.recv(512)
    except socket.timeout:
        continue
    print(pkt[12:16].hex())
    sys.exit(0)
sys.exit(1)
"""


def pulse_before(when):
    """The true time of the last pulse at or before the daemon's time when
    (its clock is off by far less than the 5 ms allowed here)."""
    phase = PHASE_NS / 1e9
    return math.floor(when - phase + 0.005) + phase


read = tempus_runner.read_log


def stamp(fields):
    """Seconds since 1970 of a statistics line's MJD and second of day."""
    return (int(fields[0]) - 40587) * 86400 + float(fields[1])


def spectracom_codes(pty, stop):
    """Answers each poll character with the on-time CR at the next true
    second, then a locked format 2 code and its line end."""
    seen = 0
    while not stop.is_set():
        t = time.time()
        nxt = int(t) + 1
        if stop.wait(nxt - t):
            return
        w = pty.written()
        asked, seen = w[seen:], len(w)
        if not asked:
            continue
        st = time.gmtime(nxt)
        body = (f"   {st.tm_year % 100:02d} {st.tm_yday:03d} "
                f"{st.tm_hour:02d}:{st.tm_min:02d}:{st.tm_sec:02d}.000  ")
        try:
            pty.send(b"\r" + body.encode() + b"\r\n")
        except OSError:
            return


class Daemon:
    def __init__(self, dns, dir, name, conf, env):
        self.dir = dir
        self.log = os.path.join(dir, f"{name}.log")
        self.err = os.path.join(dir, f"{name}.stderr")
        self.stats = os.path.join(dir, name)
        os.mkdir(self.stats)
        os.chmod(self.stats, 0o777)
        path = os.path.join(dir, f"{name}.conf")
        with open(path, "w") as f:
            f.write(f"""logconfig =allclock +allpeer
statsdir {self.stats}/
statistics clockstats peerstats
filegen clockstats file clockstats type none enable
filegen peerstats file peerstats type none enable
server 127.127.1.0 prefer minpoll 3 maxpoll 3
fudge 127.127.1.0 stratum 10
""" + conf)
        self.clock = simclock.SimClock.create(offset=0.0)
        # Once a pulse clock is the system peer the daemon slews its clock
        # towards the pulses, so a sample is judged against the clock's
        # error at the time it was taken: a record of (true time, error).
        self.errors = []
        self.sampling = threading.Event()
        self.sampler = threading.Thread(target=self._sample_errors, daemon=True)
        self.sampler.start()
        self.runner = tempus_runner.Runner(clock=self.clock, devns=dns,
                                           extra_preload=devns.devshim_path(), env=env)
        self.errf = open(self.err, "w")
        self.proc = self.runner.start(
            [tempus_runner.program("tempusd"), "-n", "-c", path, "-l", self.log],
            stdout=subprocess.DEVNULL, stderr=self.errf)

    def _sample_errors(self):
        while not self.sampling.wait(0.1):
            t, sim = self.clock.times_ns()
            self.errors.append((t * 1e-9, (sim - t) * 1e-9))

    def error_at(self, when):
        """The simulated clock's error (simulated minus true, s) at the time
        when (seconds since 1970), interpolated between the records around
        it: a slew of 500 ppm moves it 50 us between two records, and more
        when a loaded host delays the recorder."""
        errors = list(self.errors)
        if not errors:
            return 0.0
        i = bisect.bisect_left(errors, (when,))
        if i == 0:
            return errors[0][1]
        if i == len(errors):
            return errors[-1][1]
        (t0, e0), (t1, e1) = errors[i - 1], errors[i]
        return e0 + (e1 - e0) * (when - t0) / (t1 - t0) if t1 > t0 else e1

    def close(self):
        self.sampling.set()
        self.sampler.join(timeout=5)
        self.proc.stop()
        self.runner.close()
        self.clock.close()
        self.errf.close()

    def ask_refid(self):
        """The reference identifier of a client request's answer, or None."""
        res = subprocess.run(["ip", "netns", "exec", self.runner.netns, "/usr/bin/python3", "-c",
                              ASK_REFID], capture_output=True, timeout=30)
        return bytes.fromhex(res.stdout.decode().strip()) if res.returncode == 0 else None

    def peerstats(self, addr):
        rows = []
        for line in read(os.path.join(self.stats, "peerstats")).splitlines():
            f = line.split()
            if len(f) >= 8 and f[2] == addr:
                rows.append((int(f[3], 16), float(f[4]), float(f[6]), stamp(f)))
        return rows

    def clockstats(self, addr):
        return [line.split()[3] for line in
                read(os.path.join(self.stats, "clockstats")).splitlines()
                if len(line.split()) >= 4 and line.split()[2] == addr]

    def clockstats_at(self, addr):
        """(time, value) of each clockstats line of addr."""
        return [(stamp(f), f[3]) for f in
                (line.split() for line in read(os.path.join(self.stats, "clockstats")).splitlines())
                if len(f) >= 4 and f[2] == addr]


class RefclockPpsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="refclock-pps-")
        os.chmod(cls.dir, 0o755)
        cls.dns = devns.DeviceNamespace()
        cls.daemons = []
        cls.stop = threading.Event()
        cls.threads = []
        try:
            pps0 = devns.make_file(cls.dns, "pps0")
            pps1 = devns.make_file(cls.dns, "pps1")
            devns.make_file(cls.dns, "pps2")  # a plain file: no PPS source
            cls.pulsed = ptyharness.PtyHarness(cls.dns, "wwvb0")
            cls.bare = ptyharness.PtyHarness(cls.dns, "wwvb1")
            env = {"DEVSHIM_PPS": f"{pps0},{PHASE_NS}:{pps1},{PHASE_NS},0,2:"
                                  f"{cls.pulsed.device},{SPEC_PHASE_NS}"}
            for pty in (cls.pulsed, cls.bare):
                t = threading.Thread(target=spectracom_codes, args=(pty, cls.stop), daemon=True)
                t.start()
                cls.threads.append(t)
            cls.a = Daemon(cls.dns, cls.dir, "a", f"""server 127.127.22.0 minpoll 3 maxpoll 3
fudge 127.127.22.0 time1 {TIME1} flag4 1
server 127.127.22.2 minpoll 3 maxpoll 3
server 127.127.22.3 minpoll 3 maxpoll 3
""", env)
            cls.daemons.append(cls.a)
            cls.b = Daemon(cls.dns, cls.dir, "b", f"""server 127.127.22.1 minpoll 3 maxpoll 3
fudge 127.127.22.1 flag4 1
server 127.127.4.0 minpoll 3 maxpoll 3
fudge 127.127.4.0 flag1 1 time2 {CODE_TIME2}
server 127.127.4.1 minpoll 3 maxpoll 3
fudge 127.127.4.1 flag1 1 time2 {CODE_TIME2}
""", env)
            cls.daemons.append(cls.b)
            time.sleep(RUN)
            cls.a.served_refid = cls.a.ask_refid()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop.set()
        for t in cls.threads:
            t.join(timeout=5)
        for d in getattr(cls, "daemons", []):
            d.close()
        for name in ("pulsed", "bare"):
            p = getattr(cls, name, None)
            if p is not None:
                p.close()
        cls.dns.close()
        if not os.environ.get("TEMPUS_KEEP_TEST_DIR"):
            shutil.rmtree(cls.dir, True)

    def test_pulse_samples_are_time1_minus_the_phase(self):
        lines = self.a.clockstats_at("127.127.22.0")
        self.assertGreaterEqual(len(lines), 10, read(self.a.log))
        for when, text in lines:
            # A sample is time1 minus the phase minus the clock's own error
            # when the pulse came, which the daemon slews once the pulses
            # steer it.
            self.assertAlmostEqual(float(text) + self.a.error_at(pulse_before(when)),
                                   TIME1 - PHASE_NS / 1e9, delta=2e-5)
        rows = [r for r in self.a.peerstats("127.127.22.0") if r[2] < 1.0]
        self.assertGreaterEqual(len(rows), 2, read(os.path.join(self.a.stats, "peerstats")))
        for _, off, _, when in rows:
            # The filter's offset may be a sample up to eight polls old.
            self.assertAlmostEqual(off + self.a.error_at(when), TIME1 - PHASE_NS / 1e9,
                                   delta=5e-5 + abs(self.a.error_at(when)))

    def test_becomes_the_pps_peer(self):
        # The daemon serves the PPS peer's reference identifier.
        self.assertEqual(self.a.served_refid, b"PPS\0", read(self.a.log))

    def test_lost_pulses_take_no_sample(self):
        every = len(self.a.clockstats("127.127.22.0"))
        half = len(self.b.clockstats("127.127.22.1"))
        self.assertGreaterEqual(half, 4, read(self.b.log))
        self.assertLess(half, every * 0.75)
        for when, text in self.b.clockstats_at("127.127.22.1"):
            self.assertAlmostEqual(float(text) + self.b.error_at(pulse_before(when)),
                                   -PHASE_NS / 1e9, delta=2e-5)

    def test_refused_devices(self):
        log = read(self.a.log)
        self.assertIn("refclock_atom: /dev/pps3: No such file or directory", log)
        self.assertIn("refclock_ppsapi: time_pps_create:", log)
        self.assertIn("refclock_ioctl: TIOCSPPS failed:", read(self.a.err))
        self.assertEqual(self.a.peerstats("127.127.22.2"), [])
        self.assertEqual(self.a.peerstats("127.127.22.3"), [])

    def test_spectracom_flag1_takes_pulses(self):
        rows = [r for r in self.b.peerstats("127.127.4.0") if r[2] < 1.0]
        self.assertGreaterEqual(len(rows), 2, read(os.path.join(self.b.stats, "peerstats")))
        # Once pulses come, the codes only number the seconds: the late
        # samples are the pulses' (time1 0), not the codes' (time2).
        self.assertAlmostEqual(rows[-1][1], -SPEC_PHASE_NS / 1e9, delta=5e-4)
        self.assertIn(b"T", self.pulsed.written())

    def test_spectracom_flag1_on_a_bare_line_warns(self):
        self.assertIn("SPECTRACOM(1) flag1 1 but PPSAPI fails", read(self.b.log))
        rows = [r for r in self.b.peerstats("127.127.4.1") if r[2] < 1.0]
        self.assertTrue(rows)
        for _, off, _, _ in rows:
            self.assertAlmostEqual(off, CODE_TIME2, delta=0.01)


if __name__ == "__main__":
    systest.main(verbosity=2)
