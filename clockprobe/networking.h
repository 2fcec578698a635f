// One packet of clockprobe: the client request, the checks of a reply
// against the request it answers, the offset and distance of a usable
// reply, its result line, and setting the clock once.
#ifndef CLOCKPROBE_NETWORKING_H
#define CLOCKPROBE_NETWORKING_H

#include <sys/time.h>

#include "ntp.h"
#include "ntp_net.h"

struct key;

// Result codes of process_pkt; a usable reply gives its length (> 0).
#define RC_SERVER_UNUSABLE -1  // wrong version or mode, or not synchronised
#define RC_PACKET_UNUSABLE -2  // bad length or extension fields, or origin mismatch
#define RC_AUTH_FAILED -3      // authentication required or attempted, not successful
#define RC_KOD_DENY -4         // kiss code DENY or RSTR
#define RC_KOD_RATE -5         // kiss code RATE

// The largest datagram clockprobe reads.
#define CP_RECV_MAX 1500
// The request as kept: the header, one key identifier word and a digest.
#define CP_REQ_MAX (LEN_PKT_NOMAC + 4 + 24)

// Builds the request for a transmit time already on the 1900 epoch; its
// length in octets.
int generate_pkt(pkt *x_pkt, const struct timeval *tv_xmt, int key_id, const struct key *pkt_key);
// Packs the first octet, clamping out-of-range values.
void set_li_vn_mode(pkt *spkt, int leap, int version, int mode);
// Checks pkt_len received octets against the request spkt; pkt_len or a
// negative result code. Only the received octets are read.
int process_pkt(const pkt *rpkt, const sockaddr_u *sender, int pkt_len, int mode, const pkt *spkt,
                const char *func_name);
// Acts on a result of process_pkt: 0 done (or the clock set), 1 the reply
// led nowhere or setting failed, -1 the server is unusable.
int handle_pkt(int rpktl, const pkt *rpkt, const sockaddr_u *host, const char *hname);
// Offset, precision and synchronisation distance of a reply received at
// tv_dst (Unix time), in seconds.
void offset_calculation(const pkt *rpkt, int rpktl, const struct timeval *tv_dst, double *offset,
                        double *precision, double *synch_distance);
// Steps or slews the clock by offset once per run; 0 when set (or already
// set), 1 when it failed.
int set_time(double offset);

// Sends one datagram; 1 when sent, 0 after logging the failure.
int sendpkt(int rsock, const sockaddr_u *dest, const pkt *pkt_data, int len);
// Receives one datagram of at most size octets; its length or a negative value.
int recvdata(int rsock, sockaddr_u *sender, void *rdata, int rdata_len);

// The time of the loop's callbacks, read through the clock seam.
int gettimeofday_cached(struct event_base *b, struct timeval *tv);

#endif
