"""Seeds for the Forum Graphic row: BCD reply blocks after the dropped first
reply, the year 94, the 10:10 codes that turn on the shifted layout, and
blocks too short or without a DLE. An octet with the top bit set at the
start of a reading polls the clock after it."""
import sys

from _rows import write


def reply(fields, lead=b""):
    block = lead + b"\x10D" + bytes(fields)
    return block.ljust(25, b"\0") + b"\n"


corpus = sys.argv[1]
first = b"\n"
good = reply([0x26, 0x01, 0x52, 0x12, 0x34, 0x56, 0x25, 0x70])
write(corpus, "fg_good", "fg", first + good + b"\x80\n" + good)
write(corpus, "fg_year94", "fg", first + reply([0x94, 0x01, 0x52, 0x12, 0x34, 0x56]) + good)
write(corpus, "fg_y2k", "fg", first + reply([0x26, 0x01, 0x52, 0x10, 0x10, 0, 0, 0]) * 12
      + reply([0x26, 0x01, 0x52, 0x99, 0x10, 0x20, 0x30, 0, 0]))
write(corpus, "fg_late_dle", "fg", first + b"x" * 20 + b"\x10D\x26\x01\x52\n")
write(corpus, "fg_no_dle", "fg", first + b"y" * 40 + b"\n" + b"\xff" * 30 + b"\n")
