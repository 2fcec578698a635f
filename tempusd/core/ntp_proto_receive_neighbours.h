// Names of neighbouring daemon modules that the receive path calls and
// whose owners have not declared them in a header yet. Each line goes once
// its owner declares it.
#ifndef NTP_PROTO_RECEIVE_NEIGHBOURS_H
#define NTP_PROTO_RECEIVE_NEIGHBOURS_H

struct peer;
struct recvbuf;

// ntp_crypto: takes the Autokey extension fields of a packet for peer;
// 256 when every field was accepted, another event code otherwise.
int crypto_recv(struct peer *peer, struct recvbuf *rbufp);

#endif
