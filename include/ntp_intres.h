// Name resolution that never blocks the main thread: forward lookups run
// on the worker (ntp_worker.h), temporary failures are retried on a
// schedule shared by every lookup, and the result reaches the
// requester's completion function on the main thread.
#ifndef NTP_INTRES_H
#define NTP_INTRES_H

#include <netdb.h>

#include "ntp_types.h"

// A completion: result code, system error number (for EAI_SYSTEM),
// context, host name, service, the hints as requested and the address
// list (none on failure). The list and texts are valid only during the call.
typedef void (*gai_sometime_callback)(int rescode, int gai_errno, void *context, const char *name,
                                      const char *service, const struct addrinfo *hints,
                                      const struct addrinfo *res);

// Queues a lookup of name/service, retried every retry, 2 retry, ... up to
// 64 s on temporary failures (retry 0: never); 0, or -1 with errno EFAULT.
int getaddrinfo_sometime(const char *name, const char *service, const struct addrinfo *hints,
                         int retry, gai_sometime_callback callback, void *context);

// A deep copy of a whole address list in one allocation, released with one free.
struct addrinfo *copy_addrinfo_list_impl(const struct addrinfo *src);
#define copy_addrinfo_list(l) copy_addrinfo_list_impl(l)

// ---- the platform resolver; test programs may link their own ----

// getaddrinfo.
int intres_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
// freeaddrinfo for a list intres_getaddrinfo returned.
void intres_freeaddrinfo(struct addrinfo *res);
// Reloads the resolver configuration (res_init) for the calling thread.
void intres_res_init(void);

#endif
