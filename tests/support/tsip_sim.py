"""A Trimble TSIP receiver on a pty of a device namespace (ptyharness).

TSIP packets are DLE, identifier, data with every DLE doubled, DLE, ETX;
numbers are big-endian. The simulator takes its times from true time (the
host's clock) and speaks one of these personalities:
  palisade     8F-AD and 8F-0B every second (synchronous reports, event
               count 0); with events=True, an 8F-AD with its event count
               for each rising RTS edge instead
  thunderbolt  8F-AB and 8F-AC every second
  acutime      a 0x46 health packet every second, 8F-AD for each RTS edge
  praecis      answers "SPSTAT\\r\\n" with the next of its texts, 8F-AD for
               each RTS edge
RTS edges reach the simulator from the device shim's modem-line reports
(DEVSHIM_MODEM_SOCKET, "<true s.ns> <sim s.ns> <device> 0x<lines>"): feed
them to ModemListener, which answers at the true time of the edge.

    rx = TsipReceiver(pty, "palisade", events=True)
    listener = ModemListener(sock, {pty.device: rx})
"""

import socket
import struct
import threading
import time

DLE, ETX = 0x10, 0x03
TIOCM_RTS = 0x004
GPS_LEAP = 18  # GPS - UTC, s


def stuff(data):
    return bytes(data).replace(b"\x10", b"\x10\x10")


def frame(ident, data):
    """One TSIP packet on the wire."""
    return bytes([DLE, ident]) + stuff(data) + bytes([DLE, ETX])


def unframe(stream):
    """The packets (identifier, data) of a byte stream, DLE pairs undone;
    bytes outside packets are skipped."""
    out, i, n = [], 0, len(stream)
    while i < n:
        if stream[i] != DLE or i + 1 >= n or stream[i + 1] in (DLE, ETX, 0):
            i += 1
            continue
        ident, j, data = stream[i + 1], i + 2, bytearray()
        while j < n:
            if stream[j] == DLE:
                if j + 1 < n and stream[j + 1] == DLE:
                    data.append(DLE)
                    j += 2
                    continue
                if j + 1 < n and stream[j + 1] == ETX:
                    out.append((ident, bytes(data)))
                    j += 2
                break
            data.append(stream[j])
            j += 1
        i = j
    return out


def _civil(t):
    g = time.gmtime(int(t))
    return g.tm_year, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec


def pkt_8fad(t, count=0, tracking=0, leap=0x01):
    """8F-AD primary UTC time of t (the fraction kept)."""
    y, mo, d, h, mi, s = _civil(t)
    frac = t - int(t)
    data = (struct.pack(">BHd", 0xAD, count, frac) + bytes([h, mi, s, d, mo]) +
            struct.pack(">H", y) + bytes([tracking, leap, 0, DLE]))
    assert len(data) == 22
    return frame(0x8F, data)


def pkt_8f0b(t, count=0, utc_offset=GPS_LEAP):
    """8F-0B comprehensive time: seconds of the week whose time of day is
    t's (UTC), the date, the UTC offset, a position and satellites."""
    y, mo, d, *_ = _civil(t)
    sow = (t + 4 * 86400) % 604800  # 1970-01-01 was a Thursday
    data = (struct.pack(">BHd", 0x0B, count, sow) + bytes([d, mo]) +
            struct.pack(">HBh", y, 0, utc_offset) + bytes(24) +
            struct.pack(">ddd", 0.9, 0.2, 120.0) + bytes([2, 5, 9, 12, 16, 21, 25, 31]))
    assert len(data) == 74
    return frame(0x8F, data)


def pkt_8fab(t, utc_offset=GPS_LEAP, flags=0x03):
    """8F-AB primary timing (Thunderbolt) for the second t."""
    y, mo, d, h, mi, s = _civil(t)
    tow = int((t + 4 * 86400) % 604800) + utc_offset
    data = (struct.pack(">BIHhB", 0xAB, tow, 2000, utc_offset, flags) +
            bytes([s, mi, h, d, mo]) + struct.pack(">H", y))
    assert len(data) == 17
    return frame(0x8F, data)


def pkt_8fac(alarms=0):
    """8F-AC supplemental timing: receiver and disciplining modes, alarms."""
    data = (bytes([0xAC, 7, 0]) + bytes(7) + struct.pack(">H", alarms) + bytes(24) +
            struct.pack(">ddd", 0.9, 0.2, 120.0) + bytes(8))
    assert len(data) == 68
    return frame(0x8F, data)


def pkt_46(status=0, errors=0):
    return frame(0x46, bytes([status, errors]))


class TsipReceiver:
    def __init__(self, pty, kind, events=False, texts=(), first_count=0x1010,
                 make_second=None):
        """kind: palisade, thunderbolt, acutime or praecis; events: answer
        RTS edges; texts: Praecis replies (without CR LF), used in turn;
        make_second: bytes sent at each true second instead of the kind's."""
        self.pty, self.kind, self.events = pty, kind, events
        self.texts, self.replies = list(texts), 0
        self.count = first_count - 1
        self.answered = []  # event counts sent
        self.edges = []     # true times of rising RTS edges
        self.make_second = make_second
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._rts = False
        self._threads = [threading.Thread(target=self._seconds, daemon=True)]
        if kind == "praecis":
            self._threads.append(threading.Thread(target=self._praecis, daemon=True))
        for t in self._threads:
            t.start()

    def send(self, data):
        with self._lock:
            try:
                self.pty.send(data)
            except OSError:
                pass

    def second(self, t):
        if self.make_second is not None:
            return self.make_second(t)
        if self.kind == "thunderbolt":
            return pkt_8fab(t) + pkt_8fac()
        if self.kind == "acutime":
            return pkt_46(0, 0)
        if self.kind == "palisade" and not self.events:
            return pkt_8fad(t) + pkt_8f0b(t)
        return b""

    def _seconds(self):
        while True:
            now = time.time()
            nxt = int(now) + 1
            if self._stop.wait(nxt - now):
                return
            data = self.second(nxt)
            if data:
                self.send(data)

    def _praecis(self):
        seen = 0
        while not self._stop.wait(0.02):
            data = self.pty.written()
            while True:
                at = data.find(b"SPSTAT\r\n", seen)
                if at < 0:
                    break
                seen = at + 8
                if self.texts:
                    text = self.texts[self.replies % len(self.texts)]
                    self.replies += 1
                    self.send(text.encode() + b"\r\n")

    def modem(self, true_time, lines):
        """A modem-line report of the shim: a rising RTS edge is an event."""
        rts = bool(lines & TIOCM_RTS)
        rising = rts and not self._rts
        self._rts = rts
        if not rising:
            return
        self.edges.append(true_time)
        if not self.events:
            return
        self.count = (self.count + 1) & 0xFFFF
        self.answered.append(self.count)
        self.send(pkt_8fad(true_time, count=self.count))

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)


class ModemListener:
    """Reads the shim's modem-line reports and hands each to the receiver
    of its device."""

    def __init__(self, sock, receivers):
        self.sock, self.receivers = sock, receivers
        self.reports = []
        self._stop = threading.Event()
        self.sock.settimeout(0.2)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                words = self.sock.recv(512).decode().split()
            except socket.timeout:
                continue
            except OSError:
                return
            if len(words) != 4:
                continue
            self.reports.append(words)
            rx = self.receivers.get(words[2])
            if rx is not None:
                rx.modem(float(words[0]), int(words[3], 16))

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
