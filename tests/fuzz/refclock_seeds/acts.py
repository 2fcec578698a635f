"""Seeds of the modem clock's rows: a whole call (set-up echo, OK, the
dial, CONNECT, codes of every service, marks) for the dial row, codes
straight away for the direct row, and a few broken lines. An octet with
the top bit set at the start of a reading lets seconds pass (low six
bits) and polls when bit 6 is set too."""
import sys
import time

from _rows import write

corpus = sys.argv[1]
t = time.gmtime()
stamp = time.strftime("%H:%M:%S", t)
yday = "%03d" % t.tm_yday
codes = [
    b"60000 " + time.strftime("%y-%m-%d ", t).encode() + stamp.encode()
    + b" 00 0 +.3 045.0 UTC(NIST) *",
    b"60000 " + time.strftime("%y-%m-%d ", t).encode() + stamp.encode()
    + b" 00 1 +.3 045.0 UTC(NIST) #",
    b"60000 " + yday.encode() + b" " + time.strftime("%H%M%S", t).encode() + b" UTC",
    b"   " + yday.encode() + b" " + stamp.encode() + b" STZ=00",
    b" A" + time.strftime("%y", t).encode() + b" " + yday.encode() + b" " + stamp.encode()
    + b".000 L ",
    time.strftime("%Y-%m-%d %H:%M:%S", t).encode() + b" MEZ  " + b"0" * 12
    + time.strftime("%Y%m%d%H%M", t).encode() + b"60000" + b"03+12045" + b" " * 15 + b"*",
    b"*",
]
body = b"".join(b"\r\n" + c + b"\r\n" for c in codes)
call = (b"ATB1&C0&D2E0L1M1Q0V1Y1\r\nOK\r\nCONNECT 9600\r\n" + body)
write(corpus, "acts_dial_call", "acts_dial", call)
write(corpus, "acts_dial_redial",
      "acts_dial", b"OK\r\nNO CARRIER\r\n\x9e\n\x80\n\x80OK\r\nCONNECT\r\n" + body + b"\xbc\n")
write(corpus, "acts_dial_timeouts", "acts_dial", b"\x83\nOK\r\n\xbc\n\x80\xc1\n")
write(corpus, "acts_direct_codes", "acts_direct", body * 3 + b"\xbc\n")
write(corpus, "acts_direct_long", "acts_direct", b"z" * 190 + b"*#" * 40 + b"\n" + body)
write(corpus, "acts_direct_short",
      "acts_direct", b"60000 " + b"x" * 44 + b"\n" + b"%s" * 10 + b"\n" + b"NO CARRIER\n")
