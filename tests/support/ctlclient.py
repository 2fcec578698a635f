#!/usr/bin/python3
"""The tests' own mode 6 and mode 7 client (no program of ours involved).

Run inside the daemon's network namespace; prints JSON on standard output:
  ctlclient.py clockvars ADDR CLOCKADDR   mode 6: the clock variables of
                                          the association of CLOCKADDR
  ctlclient.py clockinfo ADDR CLOCKADDR   mode 7 request 36 (info_clock)
An empty JSON object means the daemon did not answer.
"""

import json
import socket
import struct
import sys

TIMEOUT = 1.0
RETRIES = 2


def _exchange(addr, data, want):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(TIMEOUT)
    try:
        for _ in range(RETRIES):
            s.sendto(data, (addr, 123))
            got = []
            try:
                while True:
                    pkt, _ = s.recvfrom(2048)
                    got.append(pkt)
                    if want(got):
                        return got
            except socket.timeout:
                if got:
                    return got
        return []
    finally:
        s.close()


def mode6(addr, opcode, associd, seq=1):
    req = struct.pack("!BBHHHHH", (2 << 3) | 6, opcode, seq, 0, associd, 0, 0)

    def done(pkts):
        return any(not (p[1] & 0x20) for p in pkts)

    pkts = _exchange(addr, req, done)
    frags = {}
    status = None
    for p in pkts:
        if len(p) < 12:
            continue
        _, op, _, st, _, off, cnt = struct.unpack("!BBHHHHH", p[:12])
        if op & 0x40:
            return {"error": (st >> 8) & 0xff}
        status = st
        frags[off] = p[12:12 + cnt]
    data = b"".join(frags[k] for k in sorted(frags))
    return {"status": status, "data": data} if status is not None else {}


def parse_vars(text):
    out = {}
    for item in text.replace("\r\n", "").split(","):
        name, eq, value = item.strip().partition("=")
        if name:
            out[name] = value.strip('"') if eq else ""
    return out


def clockvars(addr, clockaddr):
    r = mode6(addr, 1, 0)
    if not r or "error" in r:
        return r
    data = r["data"]
    for i in range(0, len(data) - 3, 4):
        associd, _ = struct.unpack("!HH", data[i:i + 4])
        v = mode6(addr, 2, associd)
        if not v or "error" in v:
            continue
        pv = parse_vars(v["data"].decode("ascii", "replace"))
        if pv.get("srcadr", "").split(":")[0] == clockaddr:
            c = mode6(addr, 4, associd)
            if not c or "error" in c:
                return c
            res = parse_vars(c["data"].decode("ascii", "replace"))
            res["_status"] = c["status"]
            return res
    return {"error": "no association"}


def clockinfo(addr, clockaddr):
    item = socket.inet_aton(clockaddr)
    req = struct.pack("!BBBBHH", 0x17, 0, 3, 36, 1, 4) + item
    req += b"\0" * (48 - len(req))
    pkts = _exchange(addr, req, lambda p: not (p[-1][0] & 0x40))
    if not pkts:
        return {}
    p = pkts[0]
    err = struct.unpack("!H", p[4:6])[0] >> 12
    if err:
        return {"error": err}
    body = p[8:8 + 52]
    (adr, typ, flags, lastevent, status, polls, noresp, badfmt, baddata, started,
     t1i, t1f, t2i, t2f, v1, v2) = struct.unpack("!IBBBBIIIIIiIiIiI", body)
    return {"clockadr": socket.inet_ntoa(struct.pack("!I", adr)), "type": typ,
            "flags": flags, "lastevent": lastevent, "currentstatus": status,
            "polls": polls, "noresponse": noresp, "badformat": badfmt, "baddata": baddata,
            "timestarted": started, "fudgetime1": t1i + t1f / 2**32,
            "fudgetime2": t2i + t2f / 2**32, "fudgeval1": v1,
            "fudgeval2": struct.pack("!I", v2).rstrip(b"\0").decode("ascii", "replace")}


def main():
    what, addr, clockaddr = sys.argv[1:4]
    res = clockvars(addr, clockaddr) if what == "clockvars" else clockinfo(addr, clockaddr)
    print(json.dumps(res))


if __name__ == "__main__":
    main()
