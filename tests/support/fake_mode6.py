"""A scripted mode 6 server (Python standard library only) for the query
program's end-to-end tests.

    fake_mode6.py CASE LOGFILE [SECRET]

Listens on UDP port 123 (IPv4 and IPv6), answers every request as CASE
says (variable reads and writes, the recently-seen list with its nonces,
resume points, refusals and inconsistent replies, the ordered lists and
run-time configuration), and appends one JSON line per request received to LOGFILE (its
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



# ---- the recently-seen list (operations 12 and 10) ----
#
# A list of MRU_N entries, oldest first. A request without resume pairs is
# answered from the oldest entry; one with pairs from the entry after the
# first pair the list knows (address and last time), or with error 5 when
# it knows none. A reply holds at most MRU_PAGE entries (or the request's
# limit); the one that reaches the newest entry ends with now= and
# last.newest=. STATE counts the list requests of the run.
MRU_T0 = 0xeedaa000
MRU_N = 20
MRU_PAGE = 6
STATE = {"mru": 0, "nonce": 0}


def mru_entry(i):
    if i % 5 == 4:
        addr = f"[fd00:7e57::{i + 0x10:x}]:{2000 + i}"
    else:
        addr = f"10.1.{i // 10}.{i % 10 + 1}:{1000 + i}"
    rs = 0x400 if i % 7 == 3 else (0x20 if i % 7 == 5 else 0)
    return {"addr": addr, "last": MRU_T0 + 100 + 10 * i, "first": MRU_T0 + 10 * i,
            "ct": (i * 7) % 11 + 1, "mv": 3 | (4 << 3), "rs": rs}


MRU_NOW = MRU_T0 + 100 + 10 * MRU_N + 30


def mru_items(data):
    """name -> value of a list request's text."""
    out = {}
    for item in data.split(","):
        name, _, value = item.strip().partition("=")
        out[name] = value
    return out


def mru_request_size(items):
    if "limit" in items:
        return min(int(items["limit"]), MRU_PAGE)
    return MRU_PAGE


def mru_start(entries, items):
    """Index of the first entry to send, or None for error 5."""
    if "addr.0" not in items:
        return 0
    k = 0
    while f"addr.{k}" in items:
        for i, e in enumerate(entries):
            if e["addr"] == items[f"addr.{k}"] and f"0x{e['last']:08x}.00000000" == items[f"last.{k}"]:
                return i + 1
        k += 1
    return None


def mru_row(idx, e, fields=("addr", "last", "first", "ct", "mv", "rs")):
    parts = []
    for f in fields:
        if f in ("last", "first"):
            parts.append(f"{f}.{idx}=0x{e[f]:08x}.00000000")
        elif f == "rs":
            parts.append(f"rs.{idx}=0x{e['rs']:x}")
        else:
            parts.append(f"{f}.{idx}={e[f]}")
    return parts


def mru_reply(q, entries, start, size, extra_end=(), older=True):
    parts = []
    if start > 0 and older:
        prev = entries[start - 1]
        parts += [f"last.older=0x{prev['last']:08x}.00000000", f"addr.older={prev['addr']}"]
    chunk = entries[start:start + size]
    for idx, e in enumerate(chunk):
        parts += mru_row(idx, e)
    if start + size >= len(entries):
        parts += [f"now=0x{MRU_NOW:08x}.00000000",
                  f"last.newest=0x{entries[-1]['last']:08x}.00000000"]
    parts += list(extra_end)
    return fragments(q["seq"], q["op"], ", ".join(parts).encode(), 400)


def mru_error(q, code):
    return [header(q["seq"], q["op"], status=code << 8, error=True)]


def mru_serve(q, entries=None, refuse=None):
    """The plain list; refuse(items) may answer instead (a list of datagrams)."""
    if q["op"] == 12:
        STATE["nonce"] += 1
        return fragments(q["seq"], 12, f"nonce=f00d{STATE['nonce']:04x}\r\n".encode(), 500)
    if q["op"] != 10:
        return mru_error(q, 3)
    STATE["mru"] += 1
    entries = entries or [mru_entry(i) for i in range(MRU_N)]
    items = mru_items(q["data"])
    if refuse is not None:
        answer = refuse(items)
        if answer is not None:
            return answer
    start = mru_start(entries, items)
    if start is None:
        return mru_error(q, 5)
    return mru_reply(q, entries, start, mru_request_size(items))


def case_mru(req, q, secret):
    return mru_serve(q)


def case_mru_restarts(req, q, secret):
    # Forgets every resume point twice, then serves.
    def refuse(items):
        if "addr.0" in items and STATE.setdefault("refused", 0) < 2:
            STATE["refused"] += 1
            return mru_error(q, 5)
        return None
    return mru_serve(q, refuse=refuse)


def case_mru_giveup(req, q, secret):
    return mru_serve(q, refuse=lambda items: mru_error(q, 5) if "addr.0" in items else None)


def case_mru_rowlimit(req, q, secret):
    # Fragment counts are refused, and every limit above 94.
    def refuse(items):
        if "frags" in items or int(items.get("limit", "0")) > 94:
            return mru_error(q, 6)
        return None
    return mru_serve(q, refuse=refuse)


def case_mru_always6(req, q, secret):
    return mru_serve(q, refuse=lambda items: mru_error(q, 6))


def case_mru_timeouts(req, q, secret):
    # The first eight list requests go unanswered.
    return mru_serve(q, refuse=lambda items: [] if STATE["mru"] <= 8 else None)


def case_mru_stall(req, q, secret):
    # One page, then silence: the operator's Ctrl-C ends the wait.
    return mru_serve(q, refuse=lambda items: [] if STATE["mru"] > 1 else None)


def case_mru_dupes(req, q, secret):
    # The second page reports the first entry again, seen later.
    entries = [mru_entry(i) for i in range(MRU_N)]
    again = dict(entries[0], last=MRU_T0 + 100 + 10 * 8 + 5)
    entries = entries[:8] + [again] + entries[8:]
    # Keep the list in last-time order for the resume points.
    for i, e in enumerate(entries[9:], start=9):
        e["last"] = max(e["last"], again["last"] + i)
    return mru_serve(q, entries=entries)


def case_mru_backwards(req, q, secret):
    # An address reported again with an earlier first time.
    entries = [mru_entry(i) for i in range(MRU_N)]
    again = dict(entries[1], first=entries[1]["first"] - 50, last=MRU_T0 + 100 + 10 * 3 + 5)
    entries = entries[:3] + [again] + entries[3:]
    return mru_serve(q, entries=entries)


def case_mru_hostile(req, q, secret):
    # A garbled last.older with control characters on the second page.
    def refuse(items):
        if "addr.0" in items:
            return fragments(q["seq"], 10, b"last.older=0x\x1b[2J\x07zz, addr.0=10.9.9.9:1", 500)
        return None
    return mru_serve(q, refuse=refuse)


def case_mru_noolder(req, q, secret):
    # Completes the list after resume pairs without naming addr.older.
    def refuse(items):
        if "addr.0" in items:
            entries = [mru_entry(i) for i in range(MRU_N)]
            return mru_reply(q, entries, mru_start(entries, items), MRU_N, older=False)
        return None
    return mru_serve(q, refuse=refuse)


def case_mru_shortrow(req, q, secret):
    # The last entry lacks its rs field before last.newest.
    if q["op"] == 10:
        e = mru_entry(0)
        parts = mru_row(0, e, fields=("addr", "last", "first", "ct", "mv"))
        parts += [f"now=0x{MRU_NOW:08x}.00000000", f"last.newest=0x{e['last']:08x}.00000000"]
        return fragments(q["seq"], 10, ", ".join(parts).encode(), 500)
    return mru_serve(q)


# ---- ordered lists (operation 11) ----

IFSTATS = (
    'addr.0=0.0.0.0:123, bcast.0=0.0.0.0:0, en.0=1, flags.0=0x1, mc.0=0, name.0="wildcard", '
    'pc.0=0, rx.0=0, tl.0=0, tx.0=0, txerr.0=0, up.0=100, '
    'addr.3=10.123.0.2:123, bcast.3=10.123.0.255:123, en.3=1, flags.3=0x19, mc.3=0, '
    'name.3="eth\x1b[31m0", pc.3=2, rx.3=17, tl.3=0, tx.3=9, txerr.3=1, up.3=90, '
    'addr.4=127.0.0.1:123, en.4=0, flags.4=0x5')
RESLIST = (
    'addr.0=0.0.0.0, flags.0=ntpport, hits.0=40, mask.0=0.0.0.0, '
    'addr.1=10.123.0.0, mask.1=255.255.255.0, hits.1=7, flags.1=nopeer noquery\x07, '
    'addr.2=10.0.5.0, mask.2=255.0.255.0, hits.2=0, flags.2=')


def case_ordlists(req, q, secret):
    if q["op"] != 11:
        return mru_error(q, 3)
    text = RESLIST if q["data"] == "addr_restrictions" else IFSTATS
    return signed_fragments(q, secret, text.encode("latin-1"), 400)


def case_ordlists_lower(req, q, secret):
    if q["op"] != 11:
        return mru_error(q, 3)
    text = ('addr.2=10.123.0.2:123, en.2=1, addr.1=10.123.0.3:123, en.1=1'
            if q["data"] == "" else 'addr.1=10.0.0.0, mask.1=255.0.0.0, hits.0=3')
    return signed_fragments(q, secret, text.encode(), 400)


# ---- run-time configuration (operations 8 and 9) ----

def case_config(req, q, secret):
    if q["op"] == 8:
        text = q["data"]
        if "bogus" in text:
            col = text.index("bogus") + 1
            reply = f"column {col} syntax error\n"
        else:
            reply = "Config Succeeded\tok\x1b[2J\r\n"
        return [_reply_with_mac(q, secret, reply.encode())]
    if q["op"] == 9:
        return [_reply_with_mac(q, secret, f"Configuration saved to {q['data']}\r\n".encode())]
    return mru_error(q, 3)


def signed_fragments(q, secret, data, size):
    """The fragments of an authenticated request's reply, each with its MAC."""
    pieces = split(data, size)
    out = []
    for i, (off, chunk) in enumerate(pieces):
        msg = pad4(header(q["seq"], q["op"], STATUS, 0, off, len(chunk),
                          more=i + 1 < len(pieces)) + chunk)
        out.append(with_mac(msg, q.get("keyid", 1), secret))
    return out


def _reply_with_mac(q, secret, data):
    msg = pad4(header(q["seq"], q["op"], status=STATUS, count=len(data)) + data)
    return with_mac(msg, q.get("keyid", 1), secret)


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
