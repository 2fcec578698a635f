// Until the mode 7 server is built a private request gets no answer: the
// receive path hands it over and it is dropped here.
#include "ntp_proto_receive_neighbours.h"

void process_private(struct recvbuf *, int) {}
