"""Seeds of the Oncore row: a unit in a chosen state (octet 0: state,
channel count, TRAIM, monitoring image; octet 1: mode, survey state) fed
the frames a receiver sends at that point.

    python3 oncore.py CORPUS_DIR
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

import oncore_sim as sim  # noqa: E402
from _rows import write  # noqa: E402

T = 1798329600  # 2026-12-27 00:00:00 UTC

NO_IDEA, CHECK_ID, CHECK_CHAN, HAVE_CHAN, RESET_SENT, TEST_SENT, INIT, ALMANAC, RUN = range(9)
CH6, CH8, CH12 = 0x00, 0x10, 0x20
TRAIM, SHMEM = 0x40, 0x80


def seconds(ident, n, traim=None):
    out = b""
    for k in range(n):
        out += sim.position_frame(ident, T + k)
        if traim:
            out += sim.traim_frame(traim)
    return out


def main(corpus):
    seeds = {
        "id_ut": (bytes([CHECK_ID | CH8, 3]), sim.cj_reply(b"R5122U1111")),
        "id_m12": (bytes([CHECK_ID | CH12, 1]), sim.cj_reply(b"P273T12T12")),
        "chan_test": (bytes([CHECK_CHAN, 0]), seconds(b"Ba", 2) + seconds(b"Ea", 2) +
                      sim.position_frame(b"Ha", T)),
        "reset": (bytes([RESET_SENT | CH8, 4]), sim.frame(b"Cf", b"") +
                  sim.cj_reply(b"R5122U1111") + sim.frame(b"Fa", b"\x00\x00")),
        "self_test_fails": (bytes([TEST_SENT | CH12, 0]), sim.frame(b"Ia", b"\x00\x01\x00") +
                            sim.sized(b"Bd")),
        "init": (bytes([INIT | CH8 | SHMEM, 1]), sim.cj_reply(b"R5122U1111")),
        "run_ut": (bytes([ALMANAC | CH8 | SHMEM, 0x01]), seconds(b"Ea", 12, b"En")),
        "run_m12": (bytes([RUN | CH12 | TRAIM | SHMEM, 0x02]), seconds(b"Ha", 8, b"Hn")),
        "run_6": (bytes([RUN | CH6 | TRAIM, 0x0c]), seconds(b"Ba", 8, b"Bn")),
        "survey_hw": (bytes([RUN | CH8, 0x10]), sim.frame(b"At", b"\x02") +
                      b"".join(sim.position_frame(b"Ea", T + k, survey=k < 3) for k in range(5))),
        "readbacks": (bytes([RUN | CH12, 1]), sim.frame(b"Ag", b"\x0a") +
                      sim.frame(b"Ay", sim.s32(-5)) + sim.frame(b"Az", sim.s32(50)) +
                      sim.frame(b"As", bytes(13)) + sim.frame(b"Ga", bytes(13)) +
                      sim.sized(b"Gb", {4: bytes([13, 1])}) + sim.frame(b"Gc", b"\x07") +
                      sim.sized(b"Bd") + sim.frame(b"Bj", b"\x01")),
        "leap": (bytes([RUN | CH8, 1]), sim.position_frame(b"Ea", T) +
                 sim.sized(b"Gj", {4: bytes([18, 19, 7, 235, 6, 30])}) + sim.bl_frames(T)),
        "almanac": (bytes([RUN | CH8 | SHMEM, 1]), sim.sized(b"Cb", {4: bytes([4, 25])}) +
                    sim.sized(b"Cb", {4: bytes([4, 11])}) + sim.frame(b"Sz", b"\x00")),
        "junk": (bytes([RUN | CH8, 0]), b"@@Zz@@@Ea" + bytes(range(256)) + b"@@"),
    }
    for name, (head, body) in seeds.items():
        write(corpus, "oncore_" + name, "oncore", head + body)


if __name__ == "__main__":
    main(sys.argv[1])
