"""Seeds of the Rockwell Jupiter row: the first octet chooses the fake
pulses (bit 0), the limit (bit 1), the mobile platform (bit 2) and the
clear edge (bit 3); readings follow, each a length octet (low 6 bits plus
1 octets; bit 6 a second passes, bit 7 a poll after it) and its octets."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import jupiter_sim as j  # noqa: E402
from _rows import write  # noqa: E402


def readings(data, size=40, tick=True, poll_every=0):
    out = bytearray()
    for n, at in enumerate(range(0, len(data), size)):
        chunk = data[at:at + size]
        flags = (0x40 if tick else 0) | (0x80 if poll_every and n % poll_every == 0 else 0)
        out += bytes([flags | (len(chunk) - 1)]) + chunk
    return bytes(out)


def seconds(count, week=2451, sweek=3000, guard=False):
    out = b""
    for i in range(count):
        out += j.pulse(sweek + i + 1, 100 * (i + 1)) + j.gpos(week, sweek + i, 100 * (i + 1))
        if guard and i == 1:
            out += j.pulse(sweek + i + 2, 100 * (i + 1) + 20)
    return out


corpus = sys.argv[1]
normal = j.ident() + seconds(5)
write(corpus, "jupiter_plain", "jupiter", bytes([0]) + readings(normal))
write(corpus, "jupiter_pps", "jupiter", bytes([1]) + readings(normal, poll_every=3))
write(corpus, "jupiter_limit_mobile", "jupiter", bytes([7]) + readings(seconds(4, guard=True)))
write(corpus, "jupiter_clear", "jupiter", bytes([9]) + readings(normal, size=7))
wrap = j.gpos(2451, 604797) + b"".join(j.pulse(s, 100 * k) for k, s in
                                        enumerate((604798, 604799, 0, 1, 9), 1))
write(corpus, "jupiter_wrap", "jupiter", bytes([1]) + readings(wrap))
huge = bytearray(j.message(77, b"\0\0"))
huge[4:6] = (507).to_bytes(2, "little")
sums = [int.from_bytes(huge[i:i + 2], "little") for i in range(0, 8, 2)]
huge[8:10] = j.cksum(sums).to_bytes(2, "little")
junk = b"\x00\xff\x00\xff\xff\x81" + bytes(huge[:10]) + j.message(1108, b"\1\0") + normal
write(corpus, "jupiter_junk", "jupiter", bytes([1]) + readings(junk, size=64))
write(corpus, "jupiter_unasked", "jupiter",
      bytes([1]) + readings(j.ident() + seconds(2) + j.ident() + seconds(3), poll_every=2))
