"""Seeds of the Heath, Austron 2201A and hopf serial rows: a flags octet
(the fudge flags), then readings; a reading starting with an octet whose
top bit is set polls the clock after it."""
import sys

from _rows import write

POLL = b"\x80\n"

corpus = sys.argv[1]
heath = b"12:34:56.7     02/29/16\r"
write(corpus, "heath_good", "heath", b"\x00" + POLL + heath + POLL + heath + POLL)
write(corpus, "heath_unsynced", "heath", b"\x00" + POLL + b"12:34:56.?     02/29/16\r" + POLL)
write(corpus, "heath_bad", "heath", b"\x00" + POLL + b"99:99:99.9     99/99/99\r" +
      b"-1:-1:-1.1     -1/-1/-1\r" + b"12:34:56.7\r" + b"x" * 300 + b"\r" + POLL)

code = b"16:060:12:34:56.789 +1 00\r"
write(corpus, "as2201_plain", "as2201", b"\x00" + POLL + code + POLL + code + POLL)
write(corpus, "as2201_stats", "as2201", b"\x0a" + POLL + code + b"3\rone\r\rthree\r" + code +
      b"9\r" + b"y" * 150 + b"\r" + b"z" * 150 + b"\r" + code + POLL)
write(corpus, "as2201_bad", "as2201", b"\x02" + b"16:999:99:99:99.-99\r" + b"7\r" +
      b"%s%n%s\r" * 8 + code + POLL)

hopf = b"\x0285123456261226\r\n\x03"
write(corpus, "hopfser_good", "hopfser", b"\x00" + POLL + b"\x0285123456261226\r\n\x03" +
      POLL + b"\x02C5123456261226\r\n")
write(corpus, "hopfser_flag1", "hopfser", b"\x01" + POLL + b"\x0245123456261226\r\n" + POLL +
      b"\x0205123456261226\r\n")
write(corpus, "hopfser_bad", "hopfser", b"\x00" + POLL + b"\x02F9999999999999\r\n" + POLL +
      b"\x02zz\r\n" + POLL + b"\r\n" + b"\x02851234\r\n" + hopf * 3)
