# Decodes the NTP packets of a capture (raw IPv4 link type) with scapy's
# NTP dissector and prints one line per packet, for the transmission
# tests to compare with what they expect. The second argument is the
# secret of the symmetric MD5 key the tests use; a MAC is checked
# against it independently of the daemon's own MAC code.
import hashlib
import sys

from scapy.layers.inet import IP, UDP
from scapy.layers.ntp import NTPAuthenticator, NTPHeader
from scapy.packet import Raw
from scapy.utils import rdpcap


def refid_text(h, payload):
    raw_id = payload[12:16]
    if h.stratum < 2:
        return raw_id.decode("ascii", "replace").rstrip("\0")
    return str(h.id)


def stamp(value):
    # scapy gives NTP seconds with the fraction; the tests use fractions
    # that a double holds exactly.
    return repr(float(value))


def auth_text(pkt, payload, secret):
    if NTPAuthenticator in pkt:
        a = pkt[NTPAuthenticator]
        digest = hashlib.md5(secret + payload[:48]).digest()
        return "key=%d,md5=%s" % (a.key_id, "ok" if bytes(a.dgst) == digest else "bad")
    if Raw in pkt:
        return "nak=" + bytes(pkt[Raw].load).hex()
    return "none"


def main():
    secret = sys.argv[2].encode() if len(sys.argv) > 2 else b""
    for pkt in rdpcap(sys.argv[1]):
        if IP not in pkt:
            pkt = IP(bytes(pkt))
        udp = pkt[UDP]
        payload = bytes(udp.payload)
        h = NTPHeader(payload)
        print(
            "len=%d li=%d vn=%d mode=%d stratum=%d poll=%d prec=%d id=%s delay=%s disp=%s "
            "ref=%s org=%s rec=%s xmt=%s auth=%s"
            % (
                len(payload), h.leap, h.version, h.mode, h.stratum, h.poll,
                (h.precision ^ 128) - 128, refid_text(h, payload), h.delay, h.dispersion,
                stamp(h.ref), stamp(h.orig), stamp(h.recv), stamp(h.sent),
                auth_text(h, payload, secret),
            )
        )


if __name__ == "__main__":
    main()
