"""Seeds of the WWV/WWVH audio clock's fuzz rows: mu-law audio (a tick
of 1000 and 1200 Hz, the 100-Hz subcarrier, silence, clipped extremes) and
per-second data values for the minute's program."""
import math
import sys

from _rows import write


def mulaw(x):
    """G.711 mu-law of a 14-bit linear sample."""
    neg = x < 0
    v = min(int(abs(x)), 8158) + 33
    e = 0
    while e < 7 and (v >> (e + 6)):
        e += 1
    code = (e << 4) | ((v >> (e + 1)) & 0xF)
    return (0x7F ^ code) if neg else (0xFF ^ code)


def tone(freq, amp, n, rate=8000):
    return bytes(mulaw(amp * math.sin(2 * math.pi * freq * i / rate)) for i in range(n))


def main(corpus):
    second = tone(1000, 4000, 40) + tone(100, 1000, 1560)
    for target in ("wwv", "wwv_radio"):
        write(corpus, target + "_tick", target, second)
        write(corpus, target + "_wwvh", target, tone(1200, 4000, 40) + tone(100, 150, 1000))
        write(corpus, target + "_silence", target, b"\xff" * 640)
        write(corpus, target + "_clipped", target, b"\x80\x00" * 400)
        # The program: a state octet, then values around +-4000 per second.
        values = bytes(128 + (50 if (i * 7) % 3 else -50) for i in range(61))
        write(corpus, target + "_minute", target, bytes([0x06]) + values)
        write(corpus, target + "_leap", target, bytes([0x8e | 0x01]) + values * 2)


if __name__ == "__main__":
    main(sys.argv[1])
