// Names of neighbouring daemon modules that polling and transmission use
// and whose owners have not declared them in a header yet. Each line goes
// once its owner declares it.
#ifndef NTP_PROTO_NEIGHBOURS_H
#define NTP_PROTO_NEIGHBOURS_H

#include "ntp.h"
#include "ntp_net.h"
#include "ntp_types.h"

struct recvbuf;

// ntp_crypto: the identifier of an Autokey session key; with a lifetime
// it also installs the key and trusts it that many seconds.
keyid_t session_key(sockaddr_u *srcadr, sockaddr_u *dstadr, keyid_t keyno, keyid_t private_value,
                    u_long lifetime);
// ntp_crypto: builds the association's session key list for the coming polls.
int make_keylist(struct peer *peer, endpt *dstadr);
// ntp_crypto: appends the extension field answering or carrying ep at
// octet offset start; the octets appended, 0 when nothing fits.
int crypto_xmit(struct peer *peer, struct pkt *xpkt, struct recvbuf *rbufp, int start,
                struct exten *ep, keyid_t cookie);
// ntp_crypto: a request or response field on the heap, owned by the caller.
struct exten *crypto_args(struct peer *peer, u_int opcode, associd_t associd, char *str);
// ntp_crypto: the identity request the association needs.
u_int crypto_ident(struct peer *peer);
// ntp_crypto: this host's Autokey group name, or none.
extern char *sys_groupname;
// ntp_crypto: this host's values; ptr is the host name text, or none.
extern struct value hostval;

#endif
