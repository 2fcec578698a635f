"""A dial-up modem and a telephone time service behind it, on a pty of a
device namespace (a ptyharness.PtyHarness).

The modem answers every "AT..." command ended by a carriage return with
"OK"; a dial command ("ATD" + T or P + number) gets the reply the test gave
for that number ("NO CARRIER" for numbers it does not know). "CONNECT ..."
starts the service: one time code each true second, the on-time mark
falling on the second itself, for a given number of codes. A directly
connected service (no modem) starts when the program sends "T".

Services:
  nist  50-character codes ending in the on-time mark; the mark is "*"
        until the program echoes one back, then "#" (the service has
        measured the line delay);
  ptb   78-character codes ending in "*";
  usno  20-character codes, each preceded by an empty line at the second;
  wwvb0, wwvb2  the 22- and 24-character WWVB formats, the same way.
True time is the host's clock, which the simulated clock of the program
under test is offset from; the codes carry UTC.

Recorded: the commands received (with their true arrival times), the mark
bytes sent and the bytes echoed after CONNECT.
"""

import threading
import time

MJD_UNIX = 40587  # the modified Julian day of 1970-01-01


def mjd(t):
    return MJD_UNIX + int(t // 86400)


def nist(t, mark):
    g = time.gmtime(t)
    return ("%05d %s 00 0 +.3 045.0 UTC(NIST) " % (mjd(t), time.strftime("%y-%m-%d %H:%M:%S", g))
            ).encode() + mark


def ptb(t):
    g, local = time.gmtime(t), time.gmtime(t + 3600)
    text = (time.strftime("%Y-%m-%d %H:%M:%S", local) + " MEZ  " + "0" * 12
            + time.strftime("%Y%m%d%H%M", g) + "%05d" % mjd(t) + "03" + " " + "00" + "045"
            + " " * 15)
    return text.encode() + b"*"


def usno(t):
    g = time.gmtime(t)
    return ("%05d %03d %s UTC" % (mjd(t), g.tm_yday, time.strftime("%H%M%S", g))).encode()


def wwvb0(t):
    g = time.gmtime(t)
    return ("   %03d %s STZ=00" % (g.tm_yday, time.strftime("%H:%M:%S", g))).encode()


def wwvb2(t):
    g = time.gmtime(t)
    return (" A%s %03d %s.000   " % (time.strftime("%y", g), g.tm_yday,
                                     time.strftime("%H:%M:%S", g))).encode()


LENGTHS = {"nist": 50, "ptb": 78, "usno": 20, "wwvb0": 22, "wwvb2": 24}
SERVICE_NAMES = {"nist": "NIST", "ptb": "PTB", "usno": "USNO", "wwvb0": "WWVB", "wwvb2": "WWVB"}


class Modem:
    def __init__(self, pty, service, answers=None, codes=10, direct=False):
        """answers: number -> reply to its dial command ("CONNECT 9600",
        "BUSY", ...); direct: no modem, the service starts on "T"."""
        self.pty, self.service, self.codes, self.direct = pty, service, codes, direct
        self.answers = dict(answers or {})
        self.commands = []  # (true time, command text)
        self.connects = []  # true times the service started
        self.marks = bytearray()
        self.echoes = bytearray()
        self._echo_seen = threading.Event()
        self._stop = threading.Event()
        self._lock = threading.Lock()  # one writer at a time on the line
        self._in_call = False
        self._threads = [threading.Thread(target=self._listen, daemon=True)]
        self._threads[0].start()

    def _send(self, data):
        with self._lock:
            self.pty.send(data)

    def _listen(self):
        seen, line = 0, bytearray()
        while not self._stop.wait(0.005):
            data = self.pty.written()
            for b in data[seen:]:
                c = bytes([b])
                if self._in_call and c in (b"*", b"#"):
                    self.echoes += c
                    if c == b"*":
                        self._echo_seen.set()
                    continue
                if self.direct and c == b"T" and not line:
                    self.commands.append((time.time(), "T"))
                    self._connect()
                    continue
                if c == b"\r":
                    self._command(line.decode("ascii", "replace"))
                    line = bytearray()
                else:
                    line += c
            seen = len(data)

    def _command(self, text):
        self.commands.append((time.time(), text))
        if text.upper().startswith("ATD"):
            number = text[3:].lstrip("TPtp")
            reply = self.answers.get(number, "NO CARRIER")
            self._send(reply.encode() + b"\r\n")
            if reply.startswith("CONNECT"):
                self._connect()
        elif text.upper().startswith("AT"):
            self._send(b"OK\r\n")

    def _connect(self):
        self.connects.append(time.time())
        self._in_call = True
        t = threading.Thread(target=self._serve, daemon=True)
        self._threads.append(t)
        t.start()

    def _wait_until(self, when):
        return not self._stop.wait(max(0.0, when - time.time()))

    def _serve(self):
        sec = int(time.time()) + 1
        for _ in range(self.codes):
            if self.service in ("nist", "ptb"):
                mark = b"#" if self.service == "nist" and self._echo_seen.is_set() else b"*"
                code = nist(sec, mark) if self.service == "nist" else ptb(sec)
                if not self._wait_until(sec - 0.2):
                    return
                self._send(code[:-1])
                if not self._wait_until(sec):
                    return
                self._send(code[-1:])
                self.marks += code[-1:]
                self._send(b"\r\n")
            else:
                code = {"usno": usno, "wwvb0": wwvb0, "wwvb2": wwvb2}[self.service](sec)
                if not self._wait_until(sec):
                    return
                self._send(b"\r\n" + code + b"\r\n")
            sec += 1

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
