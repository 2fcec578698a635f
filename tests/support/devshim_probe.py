#!/usr/bin/python3
"""Exercises the device shim from inside a program: run through the runner
with the shim preloaded. Prints one JSON line per result.

  devshim_probe.py pps /dev/pps0 N        N fetches a second apart
  devshim_probe.py modem /dev/gps0        modem-line requests on the pty
  devshim_probe.py stat /dev/gps0         the device's major and minor
  devshim_probe.py hopf /dev/hopf6039     request 0x20000: the HOPFTIME record
  devshim_probe.py pcf /dev/pcfclocks/0   one read of the 18-byte record
"""

import fcntl
import json
import os
import struct
import sys
import time


def _ioc(direction, nr, size=8):  # the pps requests carry pointer sizes
    return (direction << 30) | (size << 16) | (ord("p") << 8) | nr


PPS_GETPARAMS, PPS_SETPARAMS = _ioc(2, 0xA1), _ioc(1, 0xA2)
PPS_GETCAP, PPS_FETCH = _ioc(2, 0xA3), _ioc(3, 0xA4)
TIOCMGET, TIOCMBIS, TIOCMBIC = 0x5415, 0x5416, 0x5417
TIOCM_DTR, TIOCM_RTS = 0x002, 0x004
# struct pps_fdata: pps_kinfo (2 x u32, 2 x pps_ktime {s64, s32, u32}, int,
# padding) then pps_ktime timeout.
FDATA = "=II qiI qiI i4x qiI"


def pps(dev, n):
    fd = os.open(dev, os.O_RDWR)
    caps = struct.unpack("=i", fcntl.ioctl(fd, PPS_GETCAP, b"\0" * 4))[0]
    print(json.dumps({"caps": caps}), flush=True)
    for _ in range(n):
        buf = bytearray(struct.calcsize(FDATA))
        fcntl.ioctl(fd, PPS_FETCH, buf)
        f = struct.unpack(FDATA, bytes(buf))
        print(json.dumps({"seq": f[0], "sec": f[2], "nsec": f[3], "mode": f[8]}), flush=True)
        time.sleep(1.0)
    os.close(fd)


def modem(dev):
    fd = os.open(dev, os.O_RDWR | os.O_NOCTTY)
    get = lambda: struct.unpack("=i", fcntl.ioctl(fd, TIOCMGET, b"\0" * 4))[0]
    out = {"start": get()}
    fcntl.ioctl(fd, TIOCMBIS, struct.pack("=i", TIOCM_DTR | TIOCM_RTS))
    out["set"] = get()
    fcntl.ioctl(fd, TIOCMBIC, struct.pack("=i", TIOCM_RTS))
    out["cleared"] = get()
    print(json.dumps(out), flush=True)
    os.close(fd)


def stat(dev):
    st = os.stat(dev)
    print(json.dumps({"major": os.major(st.st_rdev), "minor": os.minor(st.st_rdev)}))


def hopf(dev):
    fd = os.open(dev, os.O_RDWR)
    buf = bytearray(36)
    fcntl.ioctl(fd, 0x20000, buf)
    names = ("wYear", "wMonth", "wDayOfWeek", "wDay", "wHour", "wMinute", "wSecond",
             "wMilliseconds", "wStatus")
    print(json.dumps(dict(zip(names, struct.unpack("=9I", bytes(buf))))))
    os.close(fd)


def pcf(dev):
    fd = os.open(dev, os.O_RDONLY)
    print(json.dumps({"record": list(os.read(fd, 18))}))
    os.close(fd)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "pps":
        pps(sys.argv[2], int(sys.argv[3]))
    elif what == "modem":
        modem(sys.argv[2])
    elif what == "hopf":
        hopf(sys.argv[2])
    elif what == "pcf":
        pcf(sys.argv[2])
    else:
        stat(sys.argv[2])
