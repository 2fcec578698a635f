#!/usr/bin/python3
"""An NMEA-0183 receiver simulator: the sentences of one true UTC second.

As a module: second(t, kinds, weeks=0) -> bytes, the sentences (RMC, GGA,
GLL, ZDA, ZDG, PGRMF) describing the Unix second t, each with a valid
checksum and CR LF; weeks moves the date (-1024: a receiver whose week
number wrapped). ZDG gives GPS time as this simulator's receivers do: one
second ahead of the true second.

As a program, a receiver served over TCP:
  nmea_sim.py --listen PORT --seconds N --count-file FILE
listens on 127.0.0.1:PORT, prints "listening", takes one connection and,
at each of the next N true seconds, sends RMC, GGA and ZDA cut into
pieces that split sentences and merge the end of one with the start of
the next across writes; FILE gets the number of sentences sent."""

import argparse
import calendar
import socket
import sys
import time

GPS_EPOCH = calendar.timegm((1980, 1, 6, 0, 0, 0))


def nmea(body):
    cs = 0
    for c in body.encode():
        cs ^= c
    return f"${body}*{cs:02X}\r\n".encode()


def sentence(kind, t, weeks=0):
    d = time.gmtime(t + weeks * 7 * 86400)
    hms = time.strftime("%H%M%S", d) + ".00"
    dmy = time.strftime("%d%m%y", d)
    if kind == "RMC":
        return nmea(f"GPRMC,{hms},A,4807.038,N,01131.000,E,000.0,000.0,{dmy},,,A")
    if kind == "GGA":
        return nmea(f"GPGGA,{hms},4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")
    if kind == "GLL":
        return nmea(f"GPGLL,4807.038,N,01131.000,E,{hms},A")
    if kind == "ZDA":
        return nmea(f"GPZDA,{hms},{d.tm_mday:02d},{d.tm_mon:02d},{d.tm_year},00,00")
    if kind == "ZDG":
        g = time.gmtime(t + 1 + weeks * 7 * 86400)
        return nmea(f"GPZDG,{time.strftime('%H%M%S', g)}.00,{g.tm_mday:02d},{g.tm_mon:02d},"
                    f"{g.tm_year},00,00,1")
    if kind == "PGRMF":
        since = t + weeks * 7 * 86400 - GPS_EPOCH + 18
        week, sow = divmod(since, 7 * 86400)
        return nmea(f"PGRMF,{week % 1024},{sow},{dmy},{hms[:6]},18,4807.038,N,01131.000,E,"
                    "A,2,0,0,1,1")
    raise ValueError(kind)


def second(t, kinds, weeks=0):
    return b"".join(sentence(k, t, weeks) for k in kinds)


def serve(port, seconds, count_file):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(1)
    ls.settimeout(30)
    print("listening", flush=True)
    conn, _ = ls.accept()
    ls.close()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = 0
    cuts = [5, 60, 1, 23, 70]  # piece sizes: inside and across sentences
    try:
        for _ in range(seconds):
            now = time.time()
            nxt = int(now) + 1
            time.sleep(nxt - now)
            data = second(nxt, ("RMC", "GGA", "ZDA"))
            at = 0
            for n in cuts:
                if at >= len(data):
                    break
                conn.sendall(data[at:at + n])
                at += n
                time.sleep(0.005)
            if at < len(data):
                conn.sendall(data[at:])
            sent += 3
    except OSError:
        pass
    with open(count_file, "w") as f:
        f.write(str(sent))
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--count-file", required=True)
    a = ap.parse_args()
    serve(a.listen, a.seconds, a.count_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
