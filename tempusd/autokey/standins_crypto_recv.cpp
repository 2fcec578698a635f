// Until Autokey is built no extension field is ever accepted; an
// association never gets as far as needing one while crypto_flags is 0.
#include "ntp_proto_receive_neighbours.h"
#include "ntp_status.h"

int crypto_recv(struct peer *, struct recvbuf *) { return XEVNT_ERR; }
