// The platform resolver behind name resolution, alone in its file so that
// a test program can link a scripted resolver in its place.
#include <netdb.h>
#include <resolv.h>

#include "ntp_intres.h"

int intres_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res)
{
    return getaddrinfo(node, service, hints, res);
}

void intres_freeaddrinfo(struct addrinfo *res) { freeaddrinfo(res); }

void intres_res_init(void) { res_init(); }
