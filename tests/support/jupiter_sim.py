"""A Rockwell Jupiter GPS receiver on a pty (ptyharness.PtyHarness).

Messages are little-endian 16-bit words: the sync word 0x81FF, the id, the
payload length in words, the request id and flags, a header checksum, then
the payload and its checksum (each checksum makes its words sum to 0).

The receiver takes its time from true time. Just after each true second s
(the pulse, which the device shim gives as the line's PPS) it sends the
time mark 1108 for the coming pulse s + 1, then the position 1000 of
second s; the time mark counts UTC seconds into the week since the GPS
epoch (the receiver applies its UTC offset: flag 0x0002). It answers a
one-time request for the identification 1011, and decodes everything the
program sends (decode()) for the tests to compare.

    sim = JupiterSim(pty, shift=...)   # shift: seconds added to true time
    sim.start(count=30)
    ... sim.requests() ...             # (id, flags, payload words) sent to it
"""

import struct
import threading
import time

GPS_EPOCH = 315964800
WEEK = 604800
SYNC = 0x81FF
PULSE, GPOS, IDENT, PLATFORM = 1108, 1000, 1011, 1220


def cksum(words):
    return (-sum(words)) & 0xFFFF


def message(mid, payload=b"", flags=0):
    """The bytes of message mid with payload (an even number of bytes)."""
    assert len(payload) % 2 == 0
    n = len(payload) // 2
    head = [SYNC, mid, n, flags << 8]
    out = struct.pack("<4H", *head) + struct.pack("<H", cksum(head))
    if n:
        words = list(struct.unpack(f"<{n}H", payload))
        out += payload + struct.pack("<H", cksum(words))
    return out


def pulse(sweek, stime, flags=0x0003, seq=0):
    """Time mark 1108: stime in hundredths, sweek the seconds into the week."""
    body = struct.pack("<IH5HIhiH", stime, seq, 0, 0, 0, 0, 0, sweek, 18, 0, flags)
    assert len(body) == 28
    return message(PULSE, body)


def gpos(gweek, sweek, stime=0, navval=0):
    """Position 1000: week and seconds into it; navval 0 is a valid fix."""
    body = bytearray(98)
    struct.pack_into("<IH", body, 0, stime, 0)
    struct.pack_into("<H", body, 8, navval)
    struct.pack_into("<HI", body, 16, gweek, sweek)
    return message(GPOS, bytes(body))


def ident(chans="12", vers="SIM 1.0", date="12/26/26", opts="TEST"):
    """Identification 1011 with its four 20-byte texts."""
    body = bytearray(106)
    for at, text in ((6, chans), (26, vers), (46, date), (66, opts)):
        raw = text.encode()[:20]
        body[at:at + len(raw)] = raw
    return message(IDENT, bytes(body))


def decode(data):
    """Every checked message in data, as (id, flags, payload words); raises
    ValueError on a bad sync word or checksum."""
    out = []
    at = 0
    while at < len(data):
        if len(data) - at < 10:
            raise ValueError(f"{len(data) - at} bytes left over at {at}")
        sync, mid, n, rf, hsum = struct.unpack_from("<5H", data, at)
        if sync != SYNC or cksum([sync, mid, n, rf]) != hsum:
            raise ValueError(f"bad header at {at}: {data[at:at + 10].hex()}")
        at += 10
        words = []
        if n:
            words = list(struct.unpack_from(f"<{n}H", data, at))
            (dsum,) = struct.unpack_from("<H", data, at + 2 * n)
            if cksum(words) != dsum:
                raise ValueError(f"bad payload checksum of {mid}")
            at += 2 * n + 2
        out.append((mid, rf >> 8, words))
    return out


def week_of(t):
    """(week, seconds into it) of Unix second t counted from the GPS epoch."""
    return divmod(t - GPS_EPOCH, WEEK)


class JupiterSim:
    def __init__(self, pty, shift=0, phase=0.1, wrap_at=None, jump_at=None, jump=5,
                 guard_at=None, unasked_id_at=None, invalid_gpos=(), unsynced_at=None):
        """pty: the harness; shift: seconds added to true time; wrap_at: a
        second index whose time mark is the first of a GPS week (the shift
        is chosen for it); phase: when the messages leave after the pulse;
        at second index jump_at the time marks jump by jump seconds (and
        stay there); at guard_at a second time mark follows 200 ms after
        the first; at unasked_id_at the receiver announces itself unasked
        (as after a restart); the positions of the indexes in invalid_gpos
        carry no valid fix; the time mark of unsynced_at is valid but not
        synchronised to UTC."""
        self.pty = pty
        self.shift = shift
        self.wrap_at = wrap_at
        self.phase = phase
        self.jump_at = jump_at
        self.jump = jump
        self.guard_at = guard_at
        self.unasked_id_at = unasked_id_at
        self.invalid_gpos = set(invalid_gpos)
        self.unsynced_at = unsynced_at
        self.sent_log = []  # (index, what)
        self._seen = 0
        self._answered = 0
        self._stop = threading.Event()
        self._thread = None
        self._lock = threading.Lock()

    def requests(self):
        """What the program sent so far, decoded (whole messages only)."""
        data = self.pty.written()
        out, at = [], 0
        while True:
            try:
                one = decode_prefix(data, at)
            except ValueError:
                break
            if one is None:
                break
            msg, at = one
            out.append(msg)
        return out

    def _answer_requests(self, stime):
        reqs = self.requests()
        for mid, flags, words in reqs[self._answered:]:
            if mid == IDENT and flags == 0x0D and not words:
                self._send(ident(), "ident asked")
        self._answered = len(reqs)

    def _send(self, data, what):
        with self._lock:
            self.sent_log.append(what)
        try:
            self.pty.send(data)
        except OSError:
            pass

    def start(self, count):
        self._thread = threading.Thread(target=self._run, args=(count,), daemon=True)
        self._thread.start()
        return self._thread

    def _run(self, count):
        t0 = int(time.time())
        if self.wrap_at is not None:
            # Index k's time mark is for second t0 + k + 2.
            self.shift = (-(t0 + 2 + self.wrap_at - GPS_EPOCH)) % WEEK
        offset = 0
        for k in range(count):
            now = time.time()
            s = int(now) + 1
            # Requests are answered within a tenth of a second.
            while time.time() < s + self.phase:
                self._answer_requests(0)
                if self._stop.wait(min(0.05, max(0.0, s + self.phase - time.time()))):
                    return
            if k == self.jump_at:
                offset += self.jump
            stime = 100 * (s - t0) + 7
            week, sweek = week_of(s + 1 + self.shift + offset)
            flags = 0x0001 if k == self.unsynced_at else 0x0003
            self._send(pulse(sweek, stime, flags), f"pulse {week}/{sweek}")
            if k == self.guard_at:
                time.sleep(0.2)
                self._send(pulse(sweek, stime + 20), "pulse again")
            pweek, psweek = week_of(s + self.shift + offset)
            nav = 1 if k in self.invalid_gpos else 0
            self._send(gpos(pweek, psweek, stime, navval=nav), f"gpos {pweek}/{psweek} {nav}")
            if k == self.unasked_id_at:
                self._send(ident(vers="SIM 1.1"), "ident unasked")

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)


def decode_prefix(data, at):
    """The message at data[at:] and the offset after it, None when it is
    not all there yet; ValueError when it is malformed."""
    if len(data) - at < 10:
        return None
    sync, mid, n, rf, hsum = struct.unpack_from("<5H", data, at)
    if sync != SYNC or cksum([sync, mid, n, rf]) != hsum:
        raise ValueError(f"bad header at {at}")
    end = at + 10 + (2 * n + 2 if n else 0)
    if end > len(data):
        return None
    return decode(data[at:end])[0], end
