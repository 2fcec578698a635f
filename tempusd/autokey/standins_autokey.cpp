// Until Autokey is built: no session keys, no key lists, no extension
// fields and no values; an association never gets as far as needing them
// while crypto_flags is 0.
#include "ntp.h"
#include "ntp_proto_neighbours.h"

char *sys_groupname = nullptr;
struct value hostval = {};

keyid_t session_key(sockaddr_u *, sockaddr_u *, keyid_t, keyid_t, u_long) { return 0; }

int make_keylist(struct peer *, endpt *) { return 0; }

int crypto_xmit(struct peer *, struct pkt *, struct recvbuf *, int, struct exten *, keyid_t)
{
    return 0;
}

struct exten *crypto_args(struct peer *, u_int, associd_t, char *) { return nullptr; }

u_int crypto_ident(struct peer *) { return 0x02000000u; }
