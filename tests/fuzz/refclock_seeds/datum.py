"""Seeds for the Datum row: 7-byte BCD replies whole, split 3 + 4 and byte
by byte, a reply of 8 bytes, and polls between (a reading starting with an
octet with the top bit set polls the clock after it)."""
import sys

from _rows import write

corpus = sys.argv[1]
reply = bytes([0x01, 0x52, 0x12, 0x34, 0x56, 0x78, 0x90])
write(corpus, "datum_whole", "datum", reply)
write(corpus, "datum_split", "datum", b"\x80\n" + reply[:3] + b"\n" + reply[3:])
write(corpus, "datum_bytes", "datum", b"\n".join(bytes([b]) for b in reply))
write(corpus, "datum_long", "datum", reply + b"\x0a\xff\xff\xff\x0a" + reply)
write(corpus, "datum_masks", "datum", bytes([0xff] * 7) + b"\x80\n" + bytes([0x09, 0x99] + [0x7f] * 5))
