"""A Motorola Oncore receiver on a pty of a device namespace, for the
Oncore clock's tests: it reads the "@@" commands the driver writes,
answers them as the chosen receiver would, and once a true second (a
little after the device shim's pulse) sends the position/status frame of
that second and, when asked for, the TRAIM status frame.

Personalities:
  "UT"   an 8-channel UT (model R5122U1111): Ba and Ea, En TRAIM, At
         position hold, Bj and Bl for leap seconds; no Ha, no Gj.
  "M12"  a 12-channel M12 (model P273T12T12): answers Ba, Ea and Ha during
         the channel test, Gj for leap seconds, Gc/Ge/Gd; Hn only when
         traim=True.

    sim = Sim(pty, "UT"); sim.start(seconds=40); ... sim.commands() ...
"""

import calendar
import struct
import threading
import time

LENS = {
    b"Ea": 76, b"Ba": 68, b"Ha": 154, b"Bn": 59, b"En": 69, b"Hn": 78, b"Ab": 10, b"Ac": 11,
    b"Ad": 11, b"Ae": 11, b"Af": 15, b"Ag": 8, b"As": 20, b"At": 8, b"Au": 12, b"Av": 8,
    b"Aw": 8, b"Ay": 11, b"Az": 11, b"AB": 8, b"Bb": 92, b"Bd": 23, b"Bj": 8, b"Bl": 41,
    b"Ca": 9, b"Cb": 33, b"Cf": 7, b"Cg": 8, b"Ch": 9, b"Cj": 294, b"Ek": 71, b"Fa": 9,
    b"Ga": 20, b"Gb": 17, b"Gc": 8, b"Gd": 8, b"Ge": 8, b"Gj": 21, b"Ia": 10, b"Sz": 8,
}

MODELS = {"UT": b"R5122U1111", "M12": b"P273T12T12"}

# Where the simulated antenna stands (milliarcseconds, centimetres).
LAT, LON, HT, MSL = 51 * 3600000 + 1800000, -(1 * 3600000 + 900000), 10000, 5300


def checksum(body):
    """The exclusive-or of the identifier and payload."""
    c = 0
    for b in body:
        c ^= b
    return c


def frame(ident, payload):
    """A whole frame: "@@", identifier, payload, checksum, CR LF."""
    body = ident + bytes(payload)
    return b"@@" + body + bytes([checksum(body)]) + b"\r\n"


def sized(ident, fields=None):
    """A frame of the table's length for ident, payload zero but for
    fields {frame offset: bytes}."""
    n = LENS[ident]
    buf = bytearray(n - 7)
    for off, data in (fields or {}).items():
        buf[off - 4:off - 4 + len(data)] = data
    return frame(ident, buf)


def parse(data):
    """The well-formed frames in data as (identifier, payload) pairs."""
    out = []
    i = 0
    while True:
        i = data.find(b"@@", i)
        if i < 0 or i + 7 > len(data):
            return out
        j = data.find(b"\r\n", i + 4)
        while j >= 0 and checksum(data[i + 2:j - 1]) != data[j - 1]:
            j = data.find(b"\r\n", j + 1)
        if j < 0:
            return out
        out.append((bytes(data[i + 2:i + 4]), bytes(data[i + 4:j - 1])))
        i = j + 2


def cj_reply(model, version=11, revision=3):
    buf = bytearray(b" " * 287)

    def put(off, text):
        buf[off - 4:off - 4 + len(text)] = text
    put(4, b"\r\n")
    put(6, b"COPYRIGHT 1991-2000 MOTOROLA INC.")
    put(60, b"\r\n")
    put(62, b"SFTW P/N #")
    put(83, b"%d" % version)
    put(90, b"\r\n")
    put(92, b"SOFTWARE REV #")
    put(111, b"%d" % revision)
    put(120, b"\r\n")
    put(122, b"SOFTWARE DATE  JAN 10 2000")
    put(150, b"\r\n")
    put(152, b"MODEL #")
    put(162, model)
    put(180, b"\r\n")
    put(182, b"HWDR P/N # _____")
    put(200, b"\r\n")
    put(202, b"SERIAL # R0123X")
    put(230, b"\r\n")
    put(232, b"MANUFACTUR DATE 0C24")
    put(260, b"\r\n")
    put(262, b"OPTIONS LIST    IB")
    put(289, b"\r\n")
    return frame(b"Cj", buf)


def s32(v):
    return struct.pack(">i", v)


def u16(v):
    return struct.pack(">H", v)


def position_frame(ident, t, status=None, survey=False):
    """Ba, Ea or Ha for true second t in position hold."""
    tm = time.gmtime(t)
    f = {4: bytes([tm.tm_mon, tm.tm_mday]), 6: u16(tm.tm_year),
         8: bytes([tm.tm_hour, tm.tm_min, tm.tm_sec]), 15: s32(LAT), 19: s32(LON)}
    if ident == b"Ha":
        f.update({23: s32(HT), 39: s32(HT), 43: s32(MSL), 53: u16(12), 55: bytes([11, 9])})
        for ch in range(12):
            f[58 + 6 * ch] = bytes([ch % 8])
        f[129] = bytes([(4 << 5) if status is None else status])
        f[130] = bytes([0x10 if survey else 0])
    else:
        f.update({23: s32(HT), 27: s32(MSL), 35: u16(15), 37: bytes([0x20 if survey else 0]),
                  38: bytes([9, 8])})
        nch = 6 if ident == b"Ba" else 8
        for ch in range(nch):
            f[41 + 4 * ch] = bytes([ch % 8])
        f[64 if ident == b"Ba" else 72] = bytes([0x08 if status is None else status])
    return sized(ident, f)


def traim_frame(ident, sawtooth=-3, bad=False):
    if ident == b"Hn":
        return sized(ident, {6: bytes([1 if bad else 0, 0]), 12: u16(8),
                             14: struct.pack("b", sawtooth)})
    return sized(ident, {21: bytes([1 if bad else 0, 0]), 23: u16(8),
                         25: struct.pack("b", sawtooth)})


def bl_frames(t, dt_ls=18, dt_lsf=19, days_ahead=5):
    """Subframe 4 page 18 and subframe 1 of the broadcast data telling of a
    leap second days_ahead days after true second t."""
    gps = t - 315964800 + dt_ls
    wn = (gps // 604800) % 1024
    tow = gps % 604800
    dn = tow // 86400 + 1
    target = wn * 7 + dn - 1 + days_ahead
    wn_lsf, dn_lsf = (target // 7) & 0xff, target % 7 + 1
    p18 = sized(b"Bl", {6: bytes([0xa4, 18]), 32: bytes([dt_ls, wn_lsf, dn_lsf, dt_lsf])})
    bits = (tow // 6) << 7  # time of week in 6-second counts, 17 bits
    sf1 = sized(b"Bl", {6: bytes([0xa1, 0]),
                        11: bytes([(bits >> 16) & 0xff, (bits >> 8) & 0xff, bits & 0xff]),
                        14: u16(wn << 6)})
    return p18 + sf1


class Sim:
    def __init__(self, pty, personality="UT", self_test_ok=True, answer_cj=True, traim=True,
                 after_self_test=b"", leap_gj=None, bj_status=1, phase=0.1):
        self.pty = pty
        self.personality = personality
        self.model = MODELS[personality]
        self.self_test_ok = self_test_ok
        self.answer_cj = answer_cj
        self.traim = traim
        self.after_self_test = after_self_test
        self.leap_gj = leap_gj
        self.bj_status = bj_status
        self.phase = phase
        self.output = set()      # periodic frames switched on
        self.position_hold = True
        self.values = {b"Ay": 0, b"Az": 0, b"Ag": 10}
        self._seen = 0
        self._cmds = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._bl_due = False
        self._threads = []

    # -- what the driver sent --
    def commands(self):
        """Every command the driver wrote so far, as (identifier, payload)."""
        with self._lock:
            return list(self._cmds)

    def _poll_commands(self):
        data = self.pty.written()
        # Only whole frames; a partial one waits for the next look.
        cut = data.rfind(b"\r\n")
        if cut < 0 or cut + 2 <= self._seen:
            return []
        new = parse(data[self._seen:cut + 2])
        self._seen = cut + 2
        with self._lock:
            self._cmds.extend(new)
        return new

    # -- replies --
    def _reply(self, ident, payload):
        p = self.personality
        if ident == b"Cj":
            return cj_reply(self.model) if self.answer_cj else b""
        if ident == b"Cf":
            return frame(b"Cf", b"")
        if ident in (b"Ca", b"Fa", b"Ia"):
            n = LENS[ident] - 7
            res = bytearray(n)
            if not self.self_test_ok:
                res[1] = 0x01
            return frame(ident, res) + self.after_self_test
        if ident in (b"Ba", b"Ea", b"Ha"):
            known = {"UT": (b"Ba", b"Ea"), "M12": (b"Ba", b"Ea", b"Ha")}[p]
            if ident in known:
                (self.output.add if payload[:1] == b"\x01" else self.output.discard)(ident)
            return b""
        if ident in (b"Bn", b"En", b"Hn"):
            ok = (p == "UT" and ident == b"En") or (p == "M12" and ident == b"Hn" and self.traim)
            if ok:
                (self.output.add if payload[:1] == b"\x01" else self.output.discard)(ident)
            return b""
        if ident in (b"Ay", b"Az"):
            v = struct.unpack(">i", payload[:4])[0] if len(payload) >= 4 else -1
            if v != -1:
                self.values[ident] = v
            return frame(ident, s32(self.values[ident]))
        if ident == b"Ag":
            if payload[:1] != b"\xff":
                self.values[b"Ag"] = payload[0]
            return frame(b"Ag", bytes([self.values[b"Ag"]]))
        if ident == b"At" and p == "UT":
            if payload[:1] in (b"\x00", b"\x01"):
                self.position_hold = payload[:1] == b"\x01"
            return frame(b"At", bytes([1 if self.position_hold else 0]))
        if ident == b"Gd" and p == "M12":
            self.position_hold = payload[:1] == b"\x01"
            return frame(b"Gd", payload[:1])
        if ident == b"Gc" and p == "M12":
            return frame(b"Gc", payload[:1])
        if ident == b"Ge" and p == "M12":
            return frame(b"Ge", payload[:1])
        if ident == b"Gj" and p == "M12":
            g = self.leap_gj or (18, 18, 2027, 6, 30, 0, 0, 23, 59, 60)
            return frame(b"Gj", bytes([g[0], g[1]]) + u16(g[2]) + bytes(g[3:6]) +
                         struct.pack(">I", g[6]) + bytes(g[7:10]))
        if ident == b"Bj" and p == "UT":
            return frame(b"Bj", bytes([self.bj_status]))
        if ident == b"Bl" and p == "UT":
            self._bl_due = payload[:1] == b"\x01"
            return b""
        if ident == b"Bd":
            return sized(b"Bd", {4: bytes([1, 0x57, 0x30, 31]), 8: struct.pack(">I", 0xfffffffe)})
        if ident == b"Ga" and p == "M12" and payload[:1] == b"\xff":
            return frame(b"Ga", s32(LAT) + s32(LON) + s32(HT) + b"\x00")
        if ident == b"As" and payload[:1] == b"\x7f":
            return frame(b"As", s32(LAT) + s32(LON) + s32(HT) + b"\x00")
        return b""

    def _answer(self):
        while not self._stop.wait(0.02):
            for ident, payload in self._poll_commands():
                out = self._reply(ident, payload)
                if out:
                    try:
                        self.pty.send(out)
                    except OSError:
                        return

    def _second(self, t):
        out = b""
        order = (b"Ba", b"Ea", b"Ha")
        for ident in order:
            if ident in self.output:
                hold = self.position_hold
                if ident == b"Ha":
                    out += position_frame(ident, t, status=(4 if hold else 7) << 5)
                else:
                    out += position_frame(ident, t, status=0x08 if hold else 0x20)
        for ident in (b"Bn", b"En", b"Hn"):
            if ident in self.output:
                out += traim_frame(ident)
        if self._bl_due:
            out += bl_frames(t)
        return out

    def _clock(self, seconds):
        for _ in range(seconds):
            now = time.time()
            nxt = int(now) + 1
            if self._stop.wait(nxt + self.phase - now):
                return
            out = self._second(nxt)
            if out:
                try:
                    self.pty.send(out)
                except OSError:
                    return

    def start(self, seconds):
        for target, args in ((self._answer, ()), (self._clock, (seconds,))):
            t = threading.Thread(target=target, args=args, daemon=True)
            t.start()
            self._threads.append(t)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
