// Until the mode 6 server is built a control request gets no answer: the
// receive path hands it over and it is dropped here.
#include "ntp_proto_receive_neighbours.h"

void process_control(struct recvbuf *, int) {}
