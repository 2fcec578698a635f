"""A pty of a device namespace standing in for a receiver on a serial line.

The harness holds the master and an unread slave descriptor for the whole
run (so the line never hangs up when the program under test closes and
reopens it), records every byte the program writes to the device, and
writes what the receiver sends on true seconds: the host's time, which is
the simulated clock's true time. A receiver knows the true time while the
program stamps arrivals with its simulated clock, so a sample's offset is
minus the simulated clock's error plus the fudge time.

    with DeviceNamespace() as dns, PtyHarness(dns, "gps0", baud=9600) as pty:
        pty.feed_seconds(lambda t: nmea_for(t), count=30)   # in a thread
        ... pty.written() ...                                # what came back
"""

import os
import select
import termios
import threading
import time


class PtyHarness:
    def __init__(self, dns, name, baud=None):
        """name: the driver's device name under /dev (a symlink to the pty);
        baud: pace the bytes written at this rate (10 bits a byte), or None."""
        self.dns = dns
        self.master, self.slave_path = dns.open_pty()
        # The unread slave: keeps the line open; nobody reads it.
        self._slave = os.open(dns.path(self.slave_path), os.O_RDWR | os.O_NOCTTY)
        # Until the program sets the line, the line discipline would echo
        # what the receiver sends back to the master, where it would read as
        # the program's writes; a line nobody has configured does not echo.
        # (The program's own settings replace these whole.)
        attrs = termios.tcgetattr(self._slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self._slave, termios.TCSANOW, attrs)
        self.device = dns.symlink(name, self.slave_path[len("/dev/"):])
        self.baud = baud
        self._written = bytearray()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._record, daemon=True)]
        self._threads[0].start()

    def _record(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.master], [], [], 0.1)
            if not r:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            with self._lock:
                self._written += data

    def written(self):
        """Every byte the program under test wrote to the device so far."""
        with self._lock:
            return bytes(self._written)

    def send(self, data):
        """Writes data as the receiver would, paced at the baud rate."""
        if not self.baud:
            os.write(self.master, data)
            return
        per_byte = 10.0 / self.baud
        for i in range(len(data)):
            os.write(self.master, data[i:i + 1])
            time.sleep(per_byte)

    def feed_seconds(self, make, count, phase=0.0):
        """In a thread: at each of the next count true seconds (plus phase)
        sends make(second) (bytes; the integer Unix second it describes)."""
        def run():
            for _ in range(count):
                now = time.time()
                nxt = int(now) + 1
                if self._stop.wait(nxt + phase - now):
                    return
                try:
                    self.send(make(nxt))
                except OSError:
                    return
        t = threading.Thread(target=run, daemon=True)
        self._threads.append(t)
        t.start()
        return t

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        for fd in (self._slave,):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
