// Until packet reception is built: a received datagram is released unread.
#include "recvbuff.h"

void receive(struct recvbuf *rbufp) { freerecvbuf(rbufp); }
