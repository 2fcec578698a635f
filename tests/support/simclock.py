"""The simulated clock, seen from a test.

A clock state file holds one simulated clock shared by every process that
runs with the preloaded shim (see tempus_runner.py). This module creates
such files, steers the simulation (offset, frequency error, wander, read
quantum, fault modes) and reads what the programs did: the true error of
the simulated clock, the kernel discipline's state and the log of every
set, slew and discipline call. It computes with the very model the shim
runs, through the small control library built beside it.

True time is the host's real wall clock, so a fake server answering from
time.time() is a perfect reference for the simulated clock.
"""

import ctypes
import os
import tempfile
from dataclasses import dataclass

FAULT_EPERM = 1
FAULT_NO_KERNEL = 2
FAULT_NO_KERNEL_SIGSYS = 4

CALL_NAMES = {
    1: "clock_settime",
    2: "settimeofday",
    3: "adjtime",
    4: "ntp_adjtime",
    5: "adjtimex",
    6: "clock_adjtime",
}

# STA_* and TIME_* as the kernel interface defines them.
STA_PLL, STA_PPSFREQ, STA_PPSTIME, STA_FLL = 0x0001, 0x0002, 0x0004, 0x0008
STA_INS, STA_DEL, STA_UNSYNC, STA_FREQHOLD = 0x0010, 0x0020, 0x0040, 0x0080
STA_PPSSIGNAL, STA_NANO, STA_MODE = 0x0100, 0x2000, 0x4000
TIME_OK, TIME_INS, TIME_DEL, TIME_OOP, TIME_WAIT, TIME_ERROR = range(6)

_PARAM_OFFSET, _PARAM_FREQ, _PARAM_WANDER, _PARAM_QUANTUM, _PARAM_FAULTS = range(5)
_LOG_ENTRIES = 2048
_CLIENT_SLOTS = 256

_I64 = ctypes.c_int64
_I32 = ctypes.c_int32


class _Kernel(ctypes.Structure):
    _fields_ = [(n, _I64) for n in (
        "time_offset", "time_freq", "tick_length", "tick_length_base", "time_adjust",
        "time_maxerror", "time_esterror", "time_constant", "time_reftime",
        "next_leap_sec", "tick_usec")] + [
        ("time_status", _I32), ("time_state", _I32), ("tai", _I32), ("pad", _I32)]


class _State(ctypes.Structure):
    _fields_ = [
        ("true_ns", _I64), ("sim_ns", _I64), ("sim_frac", ctypes.c_double),
        ("next_sec", _I64), ("freq_ppm", ctypes.c_double),
        ("wander_sigma", ctypes.c_double), ("wander_seed", ctypes.c_uint64),
        ("wander_ppm", ctypes.c_double), ("wander_sec", _I64), ("quantum_ns", _I64),
        ("faults", ctypes.c_uint32), ("pad", ctypes.c_uint32), ("k", _Kernel)]


class _LogEntry(ctypes.Structure):
    _fields_ = [
        ("seq", ctypes.c_uint64), ("true_ns", _I64), ("sim_ns", _I64),
        ("pid", _I32), ("kind", _I32), ("result", _I32), ("err", _I32),
        ("clockid", _I64), ("sec", _I64), ("subsec", _I64),
        ("has_value", _I32), ("has_old", _I32), ("old_sec", _I64), ("old_usec", _I64)] + [
        (n, _I64) for n in (
            "tx_modes", "tx_offset", "tx_freq", "tx_maxerror", "tx_esterror", "tx_status",
            "tx_constant", "tx_tick", "tx_time_sec", "tx_time_usec",
            "rx_offset", "rx_freq", "rx_maxerror", "rx_esterror", "rx_status",
            "rx_constant", "rx_tai")]


class _Client(ctypes.Structure):
    _fields_ = [("pid", _I32), ("flags", _I32), ("comm", ctypes.c_char * 24)]


class _Timeval(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_usec", ctypes.c_long)]


class _Timex(ctypes.Structure):
    _fields_ = [
        ("modes", ctypes.c_uint), ("offset", ctypes.c_long), ("freq", ctypes.c_long),
        ("maxerror", ctypes.c_long), ("esterror", ctypes.c_long), ("status", ctypes.c_int),
        ("constant", ctypes.c_long), ("precision", ctypes.c_long), ("tolerance", ctypes.c_long),
        ("time", _Timeval), ("tick", ctypes.c_long), ("ppsfreq", ctypes.c_long),
        ("jitter", ctypes.c_long), ("shift", ctypes.c_int), ("stabil", ctypes.c_long),
        ("jitcnt", ctypes.c_long), ("calcnt", ctypes.c_long), ("errcnt", ctypes.c_long),
        ("stbcnt", ctypes.c_long), ("tai", ctypes.c_int), ("_reserved", ctypes.c_int * 11)]


@dataclass
class Call:
    """One recorded set, slew or discipline call."""
    seq: int
    kind: str
    pid: int
    true_ns: int
    sim_ns: int
    result: int
    errno: int
    clockid: int
    value: tuple | None        # (sec, ns) clock_settime; (sec, us) settimeofday, adjtime
    old: tuple | None          # adjtime: (sec, us) outstanding before the call
    request: dict | None       # the timex fields asked for (discipline calls)
    answer: dict | None        # the timex fields returned


def build_dir():
    """The build tree the tests run against."""
    d = os.environ.get("TEMPUS_BINARY_DIR")
    if d:
        return d
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")


def library_dir():
    return os.path.join(build_dir(), "tests", "support", "simclock")


def shim_path():
    """The preloaded shim's path."""
    return os.path.join(library_dir(), "libsimclock_preload.so")


_lib = None


def _ctl():
    global _lib
    if _lib is not None:
        return _lib
    lib = ctypes.CDLL(os.path.join(library_dir(), "libsimclock_ctl.so"))
    lib.simclock_ctl_create.argtypes = [ctypes.c_char_p, ctypes.c_double, ctypes.c_double, ctypes.c_int]
    lib.simclock_ctl_open.argtypes = [ctypes.c_char_p]
    lib.simclock_ctl_open.restype = ctypes.c_void_p
    lib.simclock_ctl_close.argtypes = [ctypes.c_void_p]
    lib.simclock_ctl_read.argtypes = [ctypes.c_void_p, ctypes.POINTER(_I64), ctypes.POINTER(_I64)]
    lib.simclock_ctl_state.argtypes = [ctypes.c_void_p, ctypes.POINTER(_State)]
    lib.simclock_ctl_query.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Timex)]
    lib.simclock_ctl_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_uint64]
    lib.simclock_ctl_log.argtypes = [ctypes.c_void_p, ctypes.POINTER(_LogEntry), ctypes.c_uint64,
                                     ctypes.POINTER(ctypes.c_uint64)]
    lib.simclock_ctl_log.restype = ctypes.c_uint64
    lib.simclock_ctl_clients.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Client), ctypes.c_uint32]
    lib.simclock_ctl_clients.restype = ctypes.c_uint32
    sizes = [ctypes.c_uint64() for _ in range(4)]
    lib.simclock_ctl_sizes(*[ctypes.byref(s) for s in sizes])
    want = (None, ctypes.sizeof(_LogEntry), ctypes.sizeof(_State), ctypes.sizeof(_Client))
    for got, exp in zip(sizes[1:], want[1:]):
        if got.value != exp:
            raise RuntimeError("simclock: record layout of the control library differs from simclock.py")
    _lib = lib
    return lib


def _fields(entry, prefix, names):
    return {n: getattr(entry, prefix + n) for n in names}


class SimClock:
    """One simulated clock in a state file."""

    def __init__(self, path, owned=False):
        self.path = os.path.abspath(path)
        self._owned = owned
        self._handle = _ctl().simclock_ctl_open(self.path.encode())
        if not self._handle:
            raise RuntimeError(f"simclock: {self.path} is not a clock state")

    @classmethod
    def create(cls, path=None, offset=0.0, freq_ppm=0.0, wander_ppm=0.0, seed=1,
               quantum_ns=0, faults=0):
        """A fresh clock. Without a path the file is temporary and removed by close()."""
        owned = path is None
        if owned:
            d = tempfile.mkdtemp(prefix="simclock-")
            os.chmod(d, 0o711)
            path = os.path.join(d, "clock.state")
        rc = _ctl().simclock_ctl_create(os.fsencode(path), float(offset), float(freq_ppm), 0o600)
        if rc != 0:
            raise OSError(-rc, f"simclock: cannot create {path}")
        clock = cls(path, owned=owned)
        if owned:
            import testnet  # removes the file even when the test is killed
            testnet.register_cleanup(clock.close)
        if wander_ppm:
            clock.set_wander(wander_ppm, seed)
        if quantum_ns:
            clock.set_quantum(quantum_ns)
        if faults:
            clock.set_faults(faults)
        return clock

    @classmethod
    def open(cls, path):
        """An existing clock state."""
        return cls(path)

    def close(self):
        if self._handle:
            _ctl().simclock_ctl_close(self._handle)
            self._handle = None
        if self._owned:
            self._owned = False
            import testnet
            testnet.unregister_cleanup(self.close)
            for p in (self.path, os.path.dirname(self.path)):
                try:
                    os.rmdir(p) if os.path.isdir(p) else os.unlink(p)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- reading --
    def times_ns(self):
        """(true, simulated) time now in ns since 1970."""
        t, s = _I64(), _I64()
        _ctl().simclock_ctl_read(self._handle, ctypes.byref(t), ctypes.byref(s))
        return t.value, s.value

    def true_offset(self):
        """Simulated minus true time now, in seconds."""
        t, s = self.times_ns()
        return (s - t) * 1e-9

    def sim_time(self):
        """The simulated time now, in seconds since 1970."""
        return self.times_ns()[1] * 1e-9

    def state(self):
        """The model now: oscillator, parameters, kernel state (a dict)."""
        st = _State()
        _ctl().simclock_ctl_state(self._handle, ctypes.byref(st))
        d = {n: getattr(st, n) for n, _ in _State._fields_ if n not in ("k", "pad")}
        d["kernel"] = {n: getattr(st.k, n) for n, _ in _Kernel._fields_ if n != "pad"}
        return d

    def query(self):
        """What ntp_adjtime with no mode bits answers now: (state, fields)."""
        tx = _Timex()
        rc = _ctl().simclock_ctl_query(self._handle, ctypes.byref(tx))
        return rc, {n: getattr(tx, n) for n in (
            "offset", "freq", "maxerror", "esterror", "status", "constant", "tick", "tai",
            "precision", "tolerance")}

    def calls(self, since=0):
        """The recorded calls with a sequence number above since, oldest first."""
        buf = (_LogEntry * _LOG_ENTRIES)()
        total = ctypes.c_uint64()
        n = _ctl().simclock_ctl_log(self._handle, buf, _LOG_ENTRIES, ctypes.byref(total))
        out = []
        for e in buf[:n]:
            if e.seq <= since:
                continue
            kind = CALL_NAMES.get(e.kind, str(e.kind))
            disc = kind in ("ntp_adjtime", "adjtimex", "clock_adjtime")
            out.append(Call(
                seq=e.seq, kind=kind, pid=e.pid, true_ns=e.true_ns, sim_ns=e.sim_ns,
                result=e.result, errno=e.err, clockid=e.clockid,
                value=(e.sec, e.subsec) if e.has_value else None,
                old=(e.old_sec, e.old_usec) if e.has_old else None,
                request=_fields(e, "tx_", ("modes", "offset", "freq", "maxerror", "esterror",
                                           "status", "constant", "tick", "time_sec",
                                           "time_usec")) if disc else None,
                answer=_fields(e, "rx_", ("offset", "freq", "maxerror", "esterror", "status",
                                          "constant", "tai")) if disc and e.result >= 0 else None))
        return out

    def last_seq(self):
        """The sequence number of the last recorded call (0 when none)."""
        calls = self.calls()
        return calls[-1].seq if calls else 0

    def clients(self):
        """[(pid, command name)] of every process that loaded the shim on this clock."""
        buf = (_Client * _CLIENT_SLOTS)()
        n = _ctl().simclock_ctl_clients(self._handle, buf, _CLIENT_SLOTS)
        return [(c.pid, c.comm.decode(errors="replace")) for c in buf[:min(n, _CLIENT_SLOTS)]]

    # -- steering --
    def set_offset(self, seconds):
        """Sets the phase error now (a hidden jump the simulated kernel does not see)."""
        _ctl().simclock_ctl_set(self._handle, _PARAM_OFFSET, float(seconds), 0)

    def set_frequency_error(self, ppm):
        _ctl().simclock_ctl_set(self._handle, _PARAM_FREQ, float(ppm), 0)

    def set_wander(self, sigma_ppm, seed=1):
        _ctl().simclock_ctl_set(self._handle, _PARAM_WANDER, float(sigma_ppm), int(seed))

    def set_quantum(self, ns):
        _ctl().simclock_ctl_set(self._handle, _PARAM_QUANTUM, 0.0, int(ns))

    def set_faults(self, mask):
        """FAULT_* bits; 0 switches every fault off."""
        _ctl().simclock_ctl_set(self._handle, _PARAM_FAULTS, 0.0, int(mask))
