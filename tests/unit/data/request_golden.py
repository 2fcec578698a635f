#!/usr/bin/python3
# Golden octets of the mode 7 records, built by scapy's classes (Debian's
# python3-scapy) from the field values test_request.cpp fills in. Prints
# the table test_request.cpp embeds; rerun it after changing a value.
# scapy reads info_peer's flash2 and keyid little-endian: their values are
# chosen to read the same both ways.
from scapy.layers.ntp import (NTPConfPeer, NTPConfRestrict, NTPConfTrap, NTPConfUnpeer,
                              NTPInfoAuth, NTPInfoIfStatsIPv4, NTPInfoIfStatsIPv6,
                              NTPInfoKernel, NTPInfoLoop, NTPInfoPeer, NTPInfoPeerList,
                              NTPInfoPeerStats, NTPInfoPeerSummary, NTPInfoSys, NTPPrivate)


def raw(pkt, **fields):
    # Internal (wire integer) values, so that signed and fixed-point fields
    # take exactly the bits given.
    for k, v in fields.items():
        pkt.fields[k] = v
    return bytes(pkt)


golden = {
    "header": bytes(NTPPrivate(response=1, more=1, version=3, mode=7, auth=0, seq=5,
                               implementation=3, request_code=2, err=0, nb_items=3,
                               mbz=0, data_item_size=280))[:8],
    "info_peer_list": raw(NTPInfoPeerList(addr="192.0.2.1", port=123, hmode=3,
                                          v6_flag=1, addr6="2001:db8::1"), flags=0xc1),
    "info_peer_summary": raw(NTPInfoPeerSummary(dstaddr="10.0.0.1", srcaddr="192.0.2.9",
                                                srcport=123, stratum=2, reach=0xff, hmode=3,
                                                v6_flag=0, dstaddr6="::", srcaddr6="::"),
                             hpoll=6, ppoll=0xfa, flags=0x13, delay=0xfffe8000,
                             offset=0xffffffff80000000, dispersion=0x00012000),
    "info_peer": raw(NTPInfoPeer(dstaddr="10.0.0.1", srcaddr="192.0.2.9", srcport=123,
                                 leap=1, hmode=3, pmode=4, stratum=2, ppoll=6, hpoll=7,
                                 precision=-20, version=4, reach=0x7f, unreach=3, flash=0x41,
                                 ttl=9, associd=0xabcd, pkeyid=0x11223344, timer=0,
                                 v6_flag=1, dstaddr6="fe80::1", srcaddr6="2001:db8::9",
                                 unused1=0, unused7=0),
                     flags=0x83, flash2=0x1212, keyid=0x01020201, refid=0x47505300,
                     rootdelay=0x00010000, rootdispersion=0x00008000,
                     reftime=0xe8a1b2c300000001, org=0x0000000200000003,
                     rec=0x0000000400000005, xmt=0x0000000600000007,
                     filtdelay=[0x100 * i for i in range(8)],
                     filtoffset=[(0xffffffff00000000 + i) for i in range(8)],
                     order=[7, 6, 5, 4, 3, 2, 1, 0], delay=0x00000100,
                     dispersion=0x00000200, offset=0x0000000000000300,
                     selectdisp=0x00000400, estbdelay=0x00000500),
    "info_peer_stats": raw(NTPInfoPeerStats(dstaddr="10.0.0.1", srcaddr="192.0.2.9",
                                            srcport=123, timereceived=5, timetosend=60,
                                            timereachable=100, sent=11, processed=12,
                                            badauth=13, bogusorg=14, oldpkt=15, seldisp=16,
                                            selbroken=17, candidate=6),
                           flags=0x103),
    "info_sys": raw(NTPInfoSys(peer="192.0.2.9", peer_mode=3, leap=0, stratum=3,
                               refid="192.0.2.9", poll=6, v6_flag=0),
                    precision=0xec, rootdelay=0x00000123, rootdispersion=0x00000456,
                    reftime=0xe8a1b2c380000000, flags=0x45, bdelay=0x00000010,
                    frequency=0x00000020, authdelay=0x00000000000000ff, stability=0x30),
    "info_loop": raw(NTPInfoLoop(compliance=0xfffffffe, watchdog_timer=42),
                     last_offset=0xfffffffff0000000, drift_comp=0x0000000c40000000),
    "info_auth": bytes(NTPInfoAuth(timereset=1, numkeys=2, numfreekeys=3, keylookups=4,
                                   keynotfound=5, encryptions=6, decryptions=7, expired=8,
                                   keyuncached=9)),
    "info_kernel": raw(NTPInfoKernel(maxerror=3, esterror=4, status=0x2001, shift=4,
                                     constant=2, precision=1, tolerance=32768000, ppsfreq=0,
                                     stabil=0, jitcnt=5, calcnt=6, errcnt=7, stbcnt=8),
                       offset=0xfffffc18, freq=0x00010000, jitter=0x000003e8),
    "info_if_stats_v4": raw(NTPInfoIfStatsIPv4(unaddr="192.0.2.1", unbcast="192.0.2.255",
                                               unmask="255.255.255.0", v6_flag=0,
                                               ifname=b"eth0", flags=0x19, last_ttl=0,
                                               num_mcast=1, received=100, sent=90, notsent=2,
                                               uptime=300, scopeid=2, ifindex=2, ifnum=3,
                                               peercnt=1, family=2, ignore_packets=0,
                                               action=1)),
    "info_if_stats_v6": raw(NTPInfoIfStatsIPv6(unaddr="2001:db8::1", unbcast="::",
                                               unmask="ffff:ffff:ffff:ffff::", v6_flag=1,
                                               ifname=b"veth-long-name-of-thirty-one-ch",
                                               flags=0x11, num_mcast=0, received=1, sent=2,
                                               notsent=0, uptime=5, scopeid=4, ifindex=4,
                                               ifnum=7, peercnt=0, family=10,
                                               ignore_packets=1, action=2)),
    "conf_peer": raw(NTPConfPeer(peeraddr="192.0.2.7", hmode=1, version=4, minpoll=4,
                                 maxpoll=10, ttl=0, keyid=77, v6_flag=1,
                                 peeraddr6="2001:db8::7"), flags=0x0e),
    "conf_restrict": raw(NTPConfRestrict(addr="192.0.2.0", mask="255.255.255.0", m_flags=0x2000,
                                         v6_flag=0), flags=0x00c0),
    "conf_trap": bytes(NTPConfTrap(local_address="0.0.0.0", trap_address="192.0.2.50",
                                   trap_port=0, v6_flag=0)),
    "conf_unpeer": bytes(NTPConfUnpeer(peeraddr="192.0.2.7", v6_flag=1,
                                       peeraddr6="2001:db8::7")),
}

for name, data in golden.items():
    print(f'    {{"{name}", "{data.hex()}"}},')
