// The restriction bits as the daemon keeps them, its mode 7 replies carry
// them and the query programs name them: the access flags a remote address
// gets and the match flags that qualify an entry.
#ifndef NTP_RESTRICT_FLAGS_H
#define NTP_RESTRICT_FLAGS_H

// ---- access flags, named by their configuration words ----
#define RES_IGNORE 0x0001     // drop every packet
#define RES_NOSERVE 0x0002    // no time service
#define RES_NOTRUST 0x0004    // service only for authenticated packets
#define RES_VERSION 0x0008    // only the current protocol version
#define RES_NOPEER 0x0010     // no new associations mobilised by packets
#define RES_LIMITED 0x0020    // rate limits apply
#define RES_NOQUERY 0x0040    // no mode 6 and mode 7 queries
#define RES_NOMODIFY 0x0080   // no mode 6 and mode 7 changes
#define RES_NOTRAP 0x0100     // no mode 6 traps
#define RES_LPTRAP 0x0200     // traps only with low priority ("lowpriotrap")
#define RES_KOD 0x0400        // answer rate-limited packets with a kiss-of-death
#define RES_MSSNTP 0x0800     // MS-SNTP signing: kept, but without effect here
#define RES_FLAKE 0x1000      // drop 10 % of packets at random
#define RES_NOMRULIST 0x2000  // no mode 6 recently-seen list

// ---- match flags ----
#define RESM_INTERFACE 0x1000  // a local endpoint's own address; only RESOP_REMOVE_IFACE removes it
#define RESM_NTPPORT 0x2000    // matches only packets from source port 123
#define RESM_SOURCE 0x4000     // host entry made from the "restrict source" template

#endif
