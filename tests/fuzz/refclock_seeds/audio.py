"""Seeds of the audio decoders' fuzz rows: IRIG-B and IRIG-E like
amplitude-modulated carriers and CHU FSK tones as 8000-Hz G.711 mu-law,
and CHU modem characters (A and B bursts, a runt, noise).
Run as: python3 audio.py CORPUS_DIR"""
import math
import sys

from _rows import write

corpus = sys.argv[1]


def mulaw(v):
    pcm = int(round(v * 4))
    sign = 0x80 if pcm < 0 else 0
    pcm = min(abs(pcm), 32635) + 0x84
    exponent = 7
    mask = 0x4000
    while not pcm & mask and exponent > 0:
        exponent -= 1
        mask >>= 1
    mantissa = (pcm >> (exponent + 3)) & 0x0F
    return ~(sign | exponent << 4 | mantissa) & 0xFF


def am(carrier, bit_len, marks, n=2000, level=2000):
    """Bits of the given marked lengths (in tenths of a bit), repeated."""
    out = bytearray()
    for i in range(n):
        t = i / 8000
        bit = int(t / bit_len)
        in_bit = t - bit * bit_len
        amp = level if in_bit < marks[bit % len(marks)] * bit_len / 10 else level * 0.3
        out.append(mulaw(amp * math.sin(2 * math.pi * carrier * t)))
    return bytes(out)


def fsk(chars, n=2000, level=300):
    bits = [1] * 20
    for c in chars:
        bits += [0] + [(c >> i) & 1 for i in range(8)] + [1, 1]
    out, phase = bytearray(), 0.0
    for i in range(n):
        b = bits[min(int(i * 300 / 8000), len(bits) - 1)]
        phase += 2 * math.pi * (2225 if b else 2025) / 8000
        out.append(mulaw(level * math.sin(phase)))
    return bytes(out)


a_burst = bytes([0x26, 0x18, 0x21, 0x00, 0x23] * 2)
b_burst = bytes([0x30, 0x02, 0x62, 0x73, 0x00]) + bytes([0xcf, 0xfd, 0x9d, 0x8c, 0xff])
write(corpus, "irig_b", "irig", am(1000, 0.01, [8, 8, 2, 5, 2, 5, 5, 2, 2, 8]))
write(corpus, "irig_e", "irig", am(100, 0.1, [8, 8, 5]))
write(corpus, "irig_silence", "irig", bytes([0xff]) * 1600 + bytes([0x00, 0x80]) * 200)
write(corpus, "chu_fsk", "chu_audio", fsk(a_burst))
write(corpus, "chu_fsk_loud", "chu_audio", fsk(b_burst, level=8000))
# The modem: the first octet of a block gives its length (1 + octet mod 11);
# a block whose first octet has the top bit set follows a pause of a second.
write(corpus, "chu_a", "chu_modem", a_burst + bytes([0x80]) + a_burst)
write(corpus, "chu_b", "chu_modem", b_burst + bytes([0x80]) + b_burst)
write(corpus, "chu_minute", "chu_modem", (b_burst + bytes([0x80]) + a_burst + bytes([0x80])) * 6)
write(corpus, "chu_runt", "chu_modem", bytes([0x12, 0x34, 0x80]) + bytes(range(0, 256, 7)))
