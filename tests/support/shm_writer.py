#!/usr/bin/python3
"""Writes samples into a shared-memory clock segment, as a receiver daemon
would; runs inside a device namespace (its IPC keys).

Each sample's clock time is the writer's receive time plus a known
difference (--diff), so the daemon must show that difference (plus its
fudge time1) as the clock's offset.

  shm_writer.py --unit 2 --mode 1 --diff 0.25 --duration 20
  shm_writer.py --unit 0 --bad-mode 7 --duration 5       # an unknown mode
  shm_writer.py --unit 3 --create-size 80 --once          # a foreign layout
  shm_writer.py --unit 2 --torn --duration 5              # count never settles
  shm_writer.py --unit 2 --clock-usec 1000000 --once      # an out-of-range field
  shm_writer.py --unit 0 --show                           # the segment as JSON
"""

import argparse
import ctypes
import sys
import time

KEY_BASE = 0x4E545030
IPC_CREAT = 0o1000


class ShmTime(ctypes.Structure):
    _fields_ = [
        ("mode", ctypes.c_int), ("count", ctypes.c_int),
        ("clockTimeStampSec", ctypes.c_int64), ("clockTimeStampUSec", ctypes.c_int),
        ("receiveTimeStampSec", ctypes.c_int64), ("receiveTimeStampUSec", ctypes.c_int),
        ("leap", ctypes.c_int), ("precision", ctypes.c_int), ("nsamples", ctypes.c_int),
        ("valid", ctypes.c_int), ("clockTimeStampNSec", ctypes.c_uint),
        ("receiveTimeStampNSec", ctypes.c_uint), ("dummy", ctypes.c_int * 8)]


assert ctypes.sizeof(ShmTime) == 96

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p


def attach(unit, size=96, perms=None):
    perms = perms if perms is not None else (0o600 if unit < 2 else 0o666)
    shmid = _libc.shmget(KEY_BASE + unit, size, IPC_CREAT | perms)
    if shmid < 0:
        raise OSError(ctypes.get_errno(), f"shmget unit {unit}")
    addr = _libc.shmat(shmid, None, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), f"shmat unit {unit}")
    return addr


def write_sample(seg, mode, diff, args, now=None):
    rec = time.time() if now is None else now
    clk = rec + diff
    rec_ns = int(round((rec % 1) * 1e9)) % 1000000000
    clk_ns = int(round((clk % 1) * 1e9)) % 1000000000
    if mode == 1:
        seg.count += 1
    seg.mode = mode
    seg.valid = 0
    seg.receiveTimeStampSec = int(rec)
    seg.receiveTimeStampUSec = rec_ns // 1000 if args.rec_usec is None else args.rec_usec
    seg.receiveTimeStampNSec = rec_ns
    seg.clockTimeStampSec = int(clk) if args.clock_sec is None else args.clock_sec
    seg.clockTimeStampUSec = clk_ns // 1000 if args.clock_usec is None else args.clock_usec
    seg.clockTimeStampNSec = clk_ns
    seg.leap = args.leap
    seg.precision = args.precision
    if mode == 1:
        seg.count += 1
    seg.valid = 1


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--unit", type=int, required=True)
    ap.add_argument("--mode", type=int, default=0, choices=(0, 1))
    ap.add_argument("--diff", type=float, default=0.0, help="clock minus receive time, s")
    ap.add_argument("--interval", type=float, default=1.0)
    ap.add_argument("--duration", type=float, default=10.0)
    ap.add_argument("--once", action="store_true")
    ap.add_argument("--leap", type=int, default=0)
    ap.add_argument("--precision", type=int, default=-20)
    ap.add_argument("--clock-usec", type=int, default=None)
    ap.add_argument("--rec-usec", type=int, default=None)
    ap.add_argument("--clock-sec", type=int, default=None)
    ap.add_argument("--bad-mode", type=int, default=None, help="write this mode value")
    ap.add_argument("--torn", action="store_true", help="keep changing count")
    ap.add_argument("--create-size", type=int, default=None,
                    help="create the segment with this many bytes and stop")
    ap.add_argument("--show", action="store_true", help="print the segment and stop")
    args = ap.parse_args(argv)
    if args.show:
        import json
        seg = ShmTime.from_address(attach(args.unit))
        print(json.dumps({n: getattr(seg, n) for n, _ in ShmTime._fields_ if n != "dummy"}))
        return 0

    if args.create_size is not None:
        attach(args.unit, args.create_size)
        print("created", flush=True)
        return 0
    seg = ShmTime.from_address(attach(args.unit))
    deadline = time.monotonic() + args.duration
    if args.torn:
        write_sample(seg, 1, args.diff, args)
        seg.mode = 1
        n = 0
        while time.monotonic() < deadline:
            seg.count += 1
            seg.valid = 1
            n += 1
        print(f"torn {n}", flush=True)
        return 0
    while True:
        write_sample(seg, args.mode, args.diff, args)
        if args.bad_mode is not None:
            seg.mode = args.bad_mode
        if args.once or time.monotonic() >= deadline:
            break
        time.sleep(args.interval)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
