"""Seeds of the Trimble TSIP rows: well-formed packets of every kind the
driver decodes, with the flags octet, blocks of set lengths and polls."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from _rows import write  # noqa: E402
import tsip_sim as sim  # noqa: E402


def blocks(stream, size=20, poll_first=True):
    """The feed's framing: each block led by its length and a poll bit."""
    out, first = bytearray(), poll_first
    for i in range(0, len(stream), size):
        part = stream[i:i + size]
        out.append((0x80 if first else 0) | (len(part) - 1))
        out += part
        first = False
    return bytes(out)


def main(corpus):
    t = time.time()
    sync = sim.pkt_8fad(t) + sim.pkt_8f0b(t)
    seeds = {
        "palisade": [
            ("sync", 1, sync),
            ("event", 0, sim.pkt_8fad(t, count=0x1010)),
            ("no_utc", 1, sim.pkt_8fad(t, leap=0) + sim.pkt_8fad(t, tracking=3)),
            ("port_b", 1, sim.frame(0x41, bytes(10)) + sim.frame(0x6D, b"\x43")),
            ("abandoned", 1, b"\x10\x8f\x01\x10\x55" + sync + b"\x10\x03\x10\x00"),
            ("oversize", 1, b"\x10\x8f" + b"\x10\x10" * 130 + b"\x10\x03" + sync),
        ],
        "praecis": [
            ("reply", 0, b"SPSTAT 0 OK\r\n" + sim.pkt_8fad(t, count=3)),
            ("overlong", 0, b"Y" * 150 + b"\r\n" + sim.pkt_8fad(t, count=4)),
        ],
        "thunderbolt": [
            ("sync", 1, sim.pkt_8fab(t) + sim.pkt_8fac(0x80)),
            ("bad", 1, sim.pkt_8fab(t, utc_offset=0) + sim.pkt_8fab(t, flags=2) +
             sim.frame(0x41, bytes(10)) + sim.frame(0x46, b"\x00\x00")),
        ],
        "acutime": [
            ("health", 1, sim.pkt_46(0, 0) + sim.pkt_46(0, 4) + sim.pkt_8fad(t) +
             sim.frame(0x41, struct.pack(">IHI", 1, 2, 18))),
            ("event", 0, sim.pkt_46() + sim.pkt_8fad(t, count=1)),
        ],
    }
    for target, rows in seeds.items():
        for name, flags, stream in rows:
            write(corpus, f"{target}_{name}", target, bytes([flags]) + blocks(stream))


if __name__ == "__main__":
    main(sys.argv[1])
