"""A fake NTP server for the end-to-end tests of the clients.

Runs inside a test namespace (started with testnet.TestNet.popen), answers
on UDP port 123 of the given IPv4 and IPv6 addresses from true time (the
host's clock, time.time()) plus an offset, and logs every datagram it
receives as one JSON line. What it answers is read from a JSON file before
every reply, so a test can change its behaviour between runs:

  offset      seconds added to true time in the stamps (0)
  stratum     (2); leap (0); precision (-20); refid ("GPS")
  rootdelay, rootdisp   seconds (0.0, 0.0)
  silent      true: never answer
  kiss        a kiss code: stratum 0, leap 3 and the code as refid
  bad_org     true: the origin stamp is not the request's transmit stamp
  mac         "good", "wrong" or "long": append a MAC with mac_key
  keys        {"id": ["md5"|"sha1", "secret as hex"]}: the key file's keys

Each log line holds: t (true receive time), src, port, hex (the datagram),
mac_ok (whether a MAC on the request verified with the key it names, or
null when the request has none).

    python3 fake_ntp_server.py CONFIG LOG ADDR...
"""

import hashlib
import hmac
import json
import select
import socket
import struct
import sys
import time

NTP_UNIX = 2208988800


def stamp(t):
    t += NTP_UNIX
    sec = int(t)
    return struct.pack("!II", sec & 0xffffffff, int((t - sec) * 2**32) & 0xffffffff)


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def digest(keys, keyid, data):
    kind, secret = keys[str(keyid)]
    return hashlib.new(kind, bytes.fromhex(secret) + data).digest()


def request_mac_ok(cfg, data):
    if len(data) <= 48:
        return None
    keyid = struct.unpack("!I", data[48:52])[0]
    keys = cfg.get("keys", {})
    if str(keyid) not in keys:
        return False
    return hmac.compare_digest(digest(keys, keyid, data[:48]), data[52:])


def answer(cfg, data, rec):
    off = cfg.get("offset", 0.0)
    version = (data[0] >> 3) & 7
    leap, stratum, refid = cfg.get("leap", 0), cfg.get("stratum", 2), cfg.get("refid", "GPS")
    if cfg.get("kiss"):
        leap, stratum, refid = 3, 0, cfg["kiss"]
    org = struct.pack("!II", 0x12345678, 0x9abcdef0) if cfg.get("bad_org") else data[40:48]
    reply = (struct.pack("!BBBb", (leap << 6) | (version << 3) | 4, stratum, data[2],
                         cfg.get("precision", -20))
             + struct.pack("!II", int(cfg.get("rootdelay", 0.0) * 65536),
                           int(cfg.get("rootdisp", 0.0) * 65536))
             + refid.encode().ljust(4, b"\0")[:4]
             + stamp(rec + off - 8) + org + stamp(rec + off))
    reply += stamp(time.time() + off)
    mac = cfg.get("mac")
    if mac:
        keyid = cfg["mac_key"]
        d = digest(cfg.get("keys", {}), keyid, reply)
        if mac == "wrong":
            d = bytes([d[0] ^ 0xff]) + d[1:]
        elif mac == "long":
            d = d + b"\xa5" * (20 - len(d))
        reply += struct.pack("!I", keyid) + d
    return reply


def main():
    cfg_path, log_path, addrs = sys.argv[1], sys.argv[2], sys.argv[3:]
    socks = []
    for a in addrs:
        s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((a, 123))
        socks.append(s)
    log = open(log_path, "a", buffering=1)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            data, peer = s.recvfrom(2048)
            rec = time.time()
            cfg = load(cfg_path)
            log.write(json.dumps({"t": rec, "src": peer[0], "port": peer[1], "hex": data.hex(),
                                  "mac_ok": request_mac_ok(cfg, data)}) + "\n")
            if len(data) < 48 or (data[0] & 7) != 3 or cfg.get("silent"):
                continue
            s.sendto(answer(cfg, data, rec), peer)


if __name__ == "__main__":
    main()
