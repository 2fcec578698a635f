"""Seeds for the Conrad row: the input is the device's file of 18-byte
records, read one record per poll."""
import sys
import time

from _rows import write


def record(t, status=0, dst=2, frac=0, half=0, fmt=9):
    r = bytearray(18)
    r[0], r[1], r[8], r[16], r[17] = fmt, status, dst, frac, half

    def digits(at, v):
        r[at], r[at + 1] = v % 10, v // 10 % 10
    digits(2, t.tm_sec)
    digits(4, t.tm_min)
    digits(6, t.tm_hour)
    digits(10, t.tm_mday)
    digits(12, t.tm_mon)
    digits(14, t.tm_year % 100)
    return bytes(r)


corpus = sys.argv[1]
now = time.gmtime()
write(corpus, "pcf_good", "pcf", record(now, frac=8, half=1) + record(now, status=1))
write(corpus, "pcf_foreign", "pcf", record(now, fmt=8) + record(now)[:10])
write(corpus, "pcf_digits", "pcf", bytes([9, 0] + [0xff] * 16) + bytes([9] + [9] * 17))
write(corpus, "pcf_feb31", "pcf", record(time.struct_time((2026, 2, 31, 12, 0, 0, 0, 0, 0))))
