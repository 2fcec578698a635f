"""A fake NTP server for the client programs' end-to-end tests.

Runs inside a test namespace (testnet.TestNet.popen) and answers client
requests on UDP port 123 from the host's real wall clock (time.time(),
which is true time for the simulated clock) plus a chosen offset. Every
request received is appended to a log file as a line "<true arrival
time> <sender address> <sender port> <the request in hex>", so that the
test can decode exactly what the client sent, and when.

    python3 scripted_ntp_server.py '<json settings>'

Settings (all optional):
  offset      seconds added to the true time in the reply (0)
  stratum     stratum sent (1); leap (0); precision (-20); version: echo
  refid       four characters, or a dotted quad (".GPS" style as "GPS")
  ref_age     seconds the reference time lies before the reply (10)
  silent      never answer (false)
  kiss        "RATE" etc.: answer with a kiss-of-death of that code
  bad_origin  answer with an origin that matches no request (false)
  replies     answer only this many requests (unlimited)
  group       join this IPv4 multicast group on eth0 and answer its queries
  ipv6        answer on IPv6 as well as IPv4 (false)
  key         [keyid, "secret"]: append an MD5 MAC to every reply
  log         file the requests are written to
  ready       file created once the socket is bound
"""

import hashlib
import json
import socket
import struct
import sys
import time

NTP_UNIX = 2208988800


def stamp(t):
    t += NTP_UNIX
    sec = int(t)
    frac = int((t - sec) * 2**32) & 0xFFFFFFFF
    return struct.pack("!II", sec & 0xFFFFFFFF, frac)


def refid_bytes(text, stratum):
    if stratum <= 1 or "." not in text:
        return text.encode()[:4].ljust(4, b"\0")
    return socket.inet_aton(text)


def main():
    cfg = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    if cfg.get("ipv6"):
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 123))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 123))
    if cfg.get("group"):
        mreq = socket.inet_aton(cfg["group"]) + socket.inet_aton("0.0.0.0")
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    if cfg.get("ready"):
        open(cfg["ready"], "w").close()
    log = open(cfg["log"], "a") if cfg.get("log") else None
    answered = 0
    while True:
        data, peer = s.recvfrom(4096)
        peer = peer[:2]
        t2 = time.time() + cfg.get("offset", 0.0)
        if log:
            sender = peer[0][7:] if peer[0].startswith("::ffff:") else peer[0]
            log.write(f"{t2 - cfg.get('offset', 0.0):.6f} {sender} {peer[1]} {data.hex()}\n")
            log.flush()
        if cfg.get("silent") or len(data) < 48:
            continue
        if cfg.get("replies") is not None and answered >= cfg["replies"]:
            continue
        answered += 1
        vn = (data[0] >> 3) & 7
        stratum = cfg.get("stratum", 1)
        leap = cfg.get("leap", 0)
        refid = refid_bytes(cfg.get("refid", "GPS"), stratum)
        if cfg.get("kiss"):
            leap, stratum, refid = 3, 0, cfg["kiss"].encode()[:4].ljust(4, b"\0")
        origin = data[40:48]
        if cfg.get("bad_origin"):
            origin = bytes(b ^ 0x5A for b in origin)
        prec = cfg.get("precision", -20)
        head = struct.pack("!BBbb", (leap << 6) | (cfg.get("version", vn) << 3) | 4,
                           stratum, data[2], prec)
        head += struct.pack("!II", 0x00000200, 0x00000300) + refid
        ref_t = t2 - cfg.get("ref_age", 10.0)
        t3 = time.time() + cfg.get("offset", 0.0)
        reply = head + stamp(ref_t) + origin + stamp(t2) + stamp(t3)
        if cfg.get("key"):
            keyid, secret = cfg["key"]
            reply += struct.pack("!I", keyid) + hashlib.md5(secret.encode() + reply).digest()
        s.sendto(reply, peer)


if __name__ == "__main__":
    main()
