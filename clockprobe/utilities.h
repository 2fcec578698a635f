// Text forms and debug dumps of clockprobe.
#ifndef CLOCKPROBE_UTILITIES_H
#define CLOCKPROBE_UTILITIES_H

#include <sys/time.h>

#include <cstdio>

#include "ntp_fp.h"
#include "ntp_net.h"

struct addrinfo;

// Dumps len octets: a dash line, "i: xx \t" per octet, eight to a line.
void pkt_output(const void *data, int len, FILE *output);
// A time stamp as the support library's date text and a newline.
void l_fp_output(const l_fp *ts, FILE *output);
// Local time with microseconds and the zone figure; newly allocated, the
// caller frees it.
char *tv_to_str(const struct timeval *tv);
// "name address", or the address alone when the name is the address; in
// the string-buffer ring.
const char *hostnameaddr(const char *name, const sockaddr_u *addr);
// Numeric address text of a lookup result; newly allocated.
char *addrinfo_to_str(const struct addrinfo *ai);
// Numeric address text of a socket address; newly allocated.
char *ss_to_str(const sockaddr_u *saddr);

#endif
