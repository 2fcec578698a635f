// The protocol engine: the receive path, polling and transmission, the
// system variables this host shows its clients, the protocol options and
// the packet counters. (The option codes are in ntp_proto_codes.h.)
#ifndef NTP_PROTO_H
#define NTP_PROTO_H

#include "ntp_fp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct peer;
struct pkt;
struct recvbuf;

// The consumer of every received NTP datagram: admission, the stateless
// replies, new associations and the checks before process_packet.
void receive(struct recvbuf *rbufp);
// Turns one admitted packet of an association into a clock-filter sample.
void process_packet(struct peer *peer, struct pkt *pkt, u_int len);
// The identity scheme name new associations get (the ident statement), or none.
extern char *sys_ident;
struct addrinfo;
// System variables: what this host shows its clients (unsynchronised at start).
extern struct peer *sys_peer;  // the system peer, or none
extern u_long sys_epoch;       // entry time of the system peer's last used sample
extern u_char sys_leap;        // leap indicator (LEAP_*)
extern u_char sys_stratum;     // this host's stratum
extern u_char sys_poll;        // system poll exponent, log2 s
extern u_int32 sys_refid;      // reference identifier
extern double sys_offset;      // combined offset of the survivors, s
extern double sys_jitter;      // combined jitter, s
extern double sys_rootdelay;   // root delay, s
extern double sys_rootdisp;    // root dispersion, s
extern l_fp sys_reftime;       // when the clock was last set or corrected
extern int sys_survivors;      // survivors of the last clock selection
// Options (proto_config).
extern int sys_minclock;        // minimum survivors of clock selection (3)
extern int sys_maxclock;        // maximum associations wanted (10)
extern int sys_minsane;         // minimum survivors to count as synchronised (1)
extern int sys_floor;           // lowest stratum accepted (0)
extern int sys_ceiling;         // strata at or above it are refused (15)
extern int sys_cohort;          // 0: manycast servers ignore solicitors one stratum below
extern int sys_orphan;          // orphan stratum; above 16 orphan mode is off (17)
extern int sys_orphwait;        // seconds after start-up before orphan mode (300)
extern int sys_beacon;          // manycast beacon interval, polls (7200)
extern double sys_mindisp;      // minimum dispersion increment, s (0.001)
extern double sys_maxdist;      // selection threshold on root distance, s (1.5)
extern double sys_bdelay;       // default broadcast delay, s
extern int sys_authenticate;    // authentication required for new associations
extern int sys_bclient;         // broadcast/multicast client on
extern int sys_manycastserver;  // manycast server on
extern int ntp_mode7;           // private requests answered
extern int cal_enable;          // reference-clock calibration on
extern int stats_control;       // statistics files written
extern u_char sys_ttl[8];       // time-to-live of manycast and multicast sends by ttl index
extern int sys_ttlmax;          // highest valid index of sys_ttl
extern u_long orphwait;         // current_time from which orphan mode may start
// The clock as measured at start-up.
extern signed char sys_precision;  // the clock's precision, log2 s
extern double measured_tick;       // the tick measured at start-up, s
// Packet counters (proto_clr_stats) and reply timing.
extern u_long sys_stattime;       // current_time when the counters were cleared
extern u_long sys_received;       // packets received
extern u_long sys_processed;      // packets for this host
extern u_long sys_newversion;     // current version
extern u_long sys_oldversion;     // older versions
extern u_long sys_declined;       // refused for want of a right
extern u_long sys_restricted;     // dropped by a restriction
extern u_long sys_badlength;      // bad length or format
extern u_long sys_badauth;        // bad authentication
extern u_long sys_limitrejected;  // over the rate limit
extern u_long sys_kodsent;        // kiss-of-death replies sent
extern l_fp sys_authdelay;        // time to compute a reply's MAC and send it

// System variables at start-up, the precision measurement and the counters.
void init_proto(void);
// Sets one protocol option by code (PROTOOPT_*, ntp_proto_codes.h); no range checks.
void proto_config(int item, u_long value, double dvalue, sockaddr_u *svalue);
// Clears the ten packet counters and stamps sys_stattime.
void proto_clr_stats(void);
// Measures tick, fuzz and precision and logs them; ends the daemon (status 1) on failure.
void measure_precision(void);
// The least step between differing clock readings, s; sets sys_fuzz.
double measure_tick_fuzz(void);
// Sets sys_tick and sys_precision from a tick in seconds; refuses (logs) bad ticks.
void set_sys_tick_precision(double tick);
// The fitness test bits (peer_stratum, peer_dist, peer_loop, peer_unreach), also put in flash; 0
// fit.
int peer_unfit(struct peer *peer);
// The poll step of an association whose poll is due.
void transmit(struct peer *peer);
// Sets the poll exponent from mpoll within minpoll..maxpoll and the next poll time.
void poll_update(struct peer *peer, u_char mpoll);
// Frees the association's Autokey state (values, stored request, names, keys,
// its certificate hold) and expires its key list; safe to repeat.
void peer_crypto_release(struct peer *peer);
// Restarts the protocol state; ident is shown as the reference identifier meanwhile.
void peer_clear(struct peer *peer, const char *ident);
// Builds and sends one packet of the association.
void peer_xmit(struct peer *peer);
// Answers a received packet without an association: reply, kiss-of-death or crypto-NAK.
void fast_xmit(struct recvbuf *rbufp, int xmode, keyid_t xkeyid, int flags);
// Resolves the pool's name, or solicits its next resolved address.
void pool_xmit(struct peer *pool);
// Completion of the pool's name lookup; context carries its association identifier.
void pool_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                        const char *service, const struct addrinfo *hints,
                        const struct addrinfo *res);
// True (refuse) when grp was received and matches neither this host's group nor ident.
int group_test(char *grp, char *ident);
// Drops the association's Autokey session keys and its send values.
void key_expire(struct peer *peer);
// Whether the association's reference identifier is this host's own toward it.
int local_refid(struct peer *p);

#endif
