"""A scripted mode 6 server (Python standard library only) for the query
program's end-to-end tests.

    fake_mode6.py CASE LOGFILE [SECRET]

Listens on UDP port 123 (IPv4 and IPv6), answers every request as CASE
says, and appends one JSON line per request received to LOGFILE (its
octets in hex, sequence, opcode, association id, count, and, for a request
with a MAC, the key id and whether the digest verified with SECRET under
MD5). Prints "ready" once the socket is bound.
"""

import hashlib
import hmac
import json
import socket
import struct
import sys
import time

SYSVARS = b'version="tempus 4.2.8", leap=0, stratum=2, precision=-20,\r\n' \
          b'refid=GPS, reftime=0xe8a1b2c3.80000000, reach=0377, flash=0x21,\r\n' \
          b'srcadr=10.123.0.7, filtdelay=  0.25 1.50 12.125'
STATUS = 0x0615


def header(seq, op, status=0, associd=0, offset=0, count=0, response=True, error=False,
           more=False, version=2, mode=6):
    rmeop = (0x80 if response else 0) | (0x40 if error else 0) | (0x20 if more else 0) | op
    return struct.pack("!BBHHHHH", (version << 3) | mode, rmeop, seq, status, associd, offset,
                       count)


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def fragment(seq, op, data, offset, more, associd=0, status=STATUS):
    return pad4(header(seq, op, status, associd, offset, len(data), more=more) + data)


def split(data, size):
    """(offset, chunk) pieces of data."""
    return [(i, data[i:i + size]) for i in range(0, len(data), size)]


def fragments(seq, op, data, size, associd=0):
    pieces = split(data, size)
    return [fragment(seq, op, chunk, off, i + 1 < len(pieces), associd)
            for i, (off, chunk) in enumerate(pieces)]


def with_mac(msg, keyid, secret, forge=False):
    msg = msg + b"\0" * (-len(msg) % 8)
    digest = hashlib.md5(secret + msg).digest()
    if forge:
        digest = bytes(b ^ 0x5A for b in digest)
    return msg + struct.pack("!I", keyid) + digest


def parse(req):
    li_vn_mode, rmeop, seq, status, associd, offset, count = struct.unpack("!BBHHHHH", req[:12])
    return {"version": (li_vn_mode >> 3) & 7, "mode": li_vn_mode & 7, "op": rmeop & 0x1f,
            "seq": seq, "associd": associd, "count": count,
            "data": req[12:12 + count].decode("latin-1")}


def request_mac(req, count, secret):
    """(keyid, verified) of a request's MAC, or None without one."""
    macoff = (12 + count + 7) & ~7
    if len(req) < macoff + 4:
        return None
    keyid = struct.unpack("!I", req[macoff:macoff + 4])[0]
    digest = req[macoff + 4:]
    good = hashlib.md5(secret + req[:macoff]).digest()
    return keyid, len(digest) == 16 and hmac.compare_digest(digest, good), macoff, len(digest)


# Each case: (request, parsed, secret) -> list of datagrams (or (delay, datagram)).
def case_silent(req, q, secret):
    return []


def case_sysvars(req, q, secret):
    return fragments(q["seq"], q["op"], SYSVARS, 500)


def case_reverse(req, q, secret):
    return list(reversed(fragments(q["seq"], q["op"], SYSVARS, 40)))


def case_duplicates(req, q, secret):
    frags = fragments(q["seq"], q["op"], SYSVARS, 40)
    out = []
    for f in frags[:-1]:
        out += [f, f]
    # A repeat of the first with other octets must not overwrite it.
    first = bytearray(frags[0])
    first[12:20] = b"XXXXXXXX"
    return out + [bytes(first), frags[-1]]


def case_overlaps(req, q, secret):
    frags = fragments(q["seq"], q["op"], SYSVARS, 40)
    seq, op = q["seq"], q["op"]
    # With the fragments at 0 and 80 held: one at 40 reaching past 80, one
    # at 20 starting inside the fragment at 0; both are dropped.
    return [frags[0], frags[2], fragment(seq, op, b"Z" * 48, 40, True),
            fragment(seq, op, b"Z" * 12, 20, True), frags[1]] + frags[3:]


def case_many(req, q, secret):
    data = (b"x=1," * 40)[:33 * 4]
    return [fragment(q["seq"], q["op"], data[off:off + 4], off, True)
            for off in range(0, 33 * 4, 4)]


def case_nolast(req, q, secret):
    return [fragment(q["seq"], q["op"], b"stratum=2,", 0, True)]


def case_error5(req, q, secret):
    return [header(q["seq"], q["op"], status=5 << 8, associd=q["associd"], error=True)]


def case_error0(req, q, secret):
    return [header(q["seq"], q["op"], status=0, associd=q["associd"], error=True)]


def case_error4(req, q, secret):
    return [header(q["seq"], q["op"], status=4 << 8, associd=q["associd"], error=True)]


def case_otherassoc(req, q, secret):
    return fragments(q["seq"], q["op"], b"stratum=3, offset=1.25", 500, associd=q["associd"] + 1)


def case_assoclist(req, q, secret):
    if q["op"] == 1:
        pairs = b"".join(struct.pack("!HH", a, 0x9614) for a in (40005, 40001, 40004, 40002, 40003))
        return [fragment(q["seq"], 1, pairs, 0, False)]
    return fragments(q["seq"], q["op"], b"srcadr=10.123.0.9, stratum=3", 500, associd=q["associd"])


def _write_reply(q, secret, mac):
    msg = header(q["seq"], q["op"], status=STATUS, associd=q["associd"])
    if mac == "good":
        return with_mac(msg, 1, secret)
    if mac == "forged":
        return with_mac(msg, 1, secret, forge=True)
    if mac == "short":
        return with_mac(msg, 1, secret)[:-4]
    return msg


def case_mac_good(req, q, secret):
    return [_write_reply(q, secret, "good")]


def case_mac_forged(req, q, secret):
    return [_write_reply(q, secret, "forged"), _write_reply(q, secret, "short")]


def case_mac_missing(req, q, secret):
    return [_write_reply(q, secret, "none")]


def case_mac_error_keyid0(req, q, secret):
    msg = header(q["seq"], q["op"], status=1 << 8, associd=q["associd"], error=True)
    return [msg + b"\0" * 4 + struct.pack("!I", 0)]


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    case, logfile = sys.argv[1], sys.argv[2]
    secret = sys.argv[3].encode() if len(sys.argv) > 3 else b""
    handler = CASES[case]
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("::", 123))
    print("ready", flush=True)
    while True:
        req, peer = sock.recvfrom(2048)
        q = parse(req)
        q["hex"] = req.hex()
        q["time"] = time.monotonic()
        mac = request_mac(req, q["count"], secret)
        if mac is not None:
            q["keyid"], q["verified"], q["macoff"], q["digestlen"] = mac
        with open(logfile, "a") as f:
            f.write(json.dumps(q) + "\n")
        for dgram in handler(req, q, secret):
            sock.sendto(dgram, peer)


if __name__ == "__main__":
    main()
