// Asynchronous forward name resolution on the worker thread. Times here
// are whole seconds of the monotonic clock, so that a step of the system
// clock neither delays nor hastens a retry; they are shown as local times
// in debug lines.
#include "ntp_intres.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_net.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_worker.h"

namespace {

// The body of a BLOCKING_GETADDRINFO request; also the requester's record
// of the lookup until it completes. The host name and the service follow.
struct blocking_gai_req {
    size_t octets;     // this record with both texts
    u_int32 dns_idx;   // the requester-side record
    time_t scheduled;  // when (re)issued
    time_t earliest;   // not run before
    struct addrinfo hints;
    int32 retry;  // next retry interval; 0: never retried
    gai_sometime_callback callback;
    void *context;
    size_t nodesize;  // with NUL
    size_t servsize;  // with NUL
};

// The body of the response; then the address records, their socket
// addresses and the canonical names.
struct blocking_gai_resp {
    size_t octets;
    int32 retcode;
    int32 retry;
    int32 gai_errno;
    int32 ai_count;
};

// Spaces out the lookups that share this record: next_dns_timeslot is the earliest time the next
// of them may run. Retries push it later.
struct dnschild_ctx {
    u_int32 index;
    time_t next_dns_timeslot;
};

// Worker-side state kept between the requests of one index. A request scheduled before
// ignore_scheduled_before skips its sleep.
struct dnsworker_ctx {
    blocking_child *c;
    time_t ignore_scheduled_before;
    time_t next_res_init;
};

constexpr u_int32 NO_DNS_CTX = 4294967295u;
// Start of the doubling series 2, 4, 8 up to MAX_DNS_RETRY. A larger interval is taken as the sign
// that a lookup has already been retried.
constexpr int32 INITIAL_DNS_RETRY = 2;
constexpr int32 MAX_DNS_RETRY = 64;
constexpr time_t RES_INIT_INTERVAL = 60;
constexpr size_t DNSCHILD_ALLOC_INC = 20;
constexpr u_int32 SYSINFO_LOG_CLASS = 0x1;

// Main thread.
dnschild_ctx **dnschild_contexts;
size_t dnschild_contexts_alloc;
u_int32 shared_dns_idx = NO_DNS_CTX;
// Set by the first EAI_AGAIN and not cleared again; from then on an unknown name is a final
// answer.
bool eai_again_seen;

// Worker threads, under worker_lock.
std::mutex worker_lock;
// A table of pointers, so growing it moves the pointers and not the records. A worker may
// therefore keep using its record after it releases the lock.
dnsworker_ctx **dnsworker_contexts;
size_t dnsworker_contexts_alloc;
time_t next_res_init;

time_t now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// A monotonic time as the local time it corresponds to, for debug lines.
const char *shown_time(time_t mono) { return humantime(time(nullptr) + (mono - now_seconds())); }

char *req_node(blocking_gai_req *r) { return reinterpret_cast<char *>(r + 1); }
// The service text follows the node's NUL, so nodesize must be filled in before this is called.
char *req_serv(blocking_gai_req *r) { return req_node(r) + r->nodesize; }

// Takes the first empty slot for a zeroed record, whose timeslot of 0 delays nothing. With slots 0
// to 19 taken, the table grows to 40 and the new index is 20.
u_int32 reserve_dnschild_ctx()
{
    size_t idx = 0;
    while (idx < dnschild_contexts_alloc && dnschild_contexts[idx] != nullptr) {
        idx++;
    }
    if (idx == dnschild_contexts_alloc) {
        const size_t grown = dnschild_contexts_alloc + DNSCHILD_ALLOC_INC;
        dnschild_contexts = static_cast<dnschild_ctx **>(
            ereallocz(dnschild_contexts, grown * sizeof(dnschild_ctx *),
                      dnschild_contexts_alloc * sizeof(dnschild_ctx *), 1));
        dnschild_contexts_alloc = grown;
    }
    auto *ctx = static_cast<dnschild_ctx *>(emalloc_zero(sizeof(dnschild_ctx)));
    ctx->index = static_cast<u_int32>(idx);
    dnschild_contexts[idx] = ctx;
    return ctx->index;
}

u_int32 get_dnschild_ctx()
{
    // Lookups with their own worker get their own record and do not delay each other. Otherwise
    // one record serves them all, so a retry holds back later lookups.
    if (worker_per_query) {
        return reserve_dnschild_ctx();
    }
    if (shared_dns_idx == NO_DNS_CTX) {
        shared_dns_idx = reserve_dnschild_ctx();
    }
    return shared_dns_idx;
}

// Call with worker_lock held.
dnsworker_ctx *get_worker_context(blocking_child *c, u_int32 idx)
{
    if (idx >= dnsworker_contexts_alloc) {
        // Rounds the needed size up to a multiple of four: index 3 gives 7 / 4 * 4 = 4 slots,
        // index 4 gives 8.
        const size_t grown = (static_cast<size_t>(idx) + 1 + 3) / 4 * 4;
        dnsworker_contexts = static_cast<dnsworker_ctx **>(
            ereallocz(dnsworker_contexts, grown * sizeof(dnsworker_ctx *),
                      dnsworker_contexts_alloc * sizeof(dnsworker_ctx *), 1));
        dnsworker_contexts_alloc = grown;
    }
    if (dnsworker_contexts[idx] == nullptr) {
        dnsworker_contexts[idx] = static_cast<dnsworker_ctx *>(emalloc_zero(sizeof(dnsworker_ctx)));
    }
    dnsworker_contexts[idx]->c = c;
    return dnsworker_contexts[idx];
}

// Sleeps until the request's earliest time, unless that has passed or the request predates the
// last success after a retry or interrupted sleep.
void wait_until_scheduled(blocking_child *c, dnsworker_ctx *ctx, const blocking_gai_req *r)
{
    time_t ignore_before;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        ignore_before = ctx->ignore_scheduled_before;
    }
    const time_t now = now_seconds();
    if (r->scheduled < ignore_before) {
        if (debug > 0) {
            // humantime's buffers come from the ring: one per text.
            std::printf("ignoring sleep until %s scheduled at %s (before %s)\n",
                        shown_time(r->earliest), shown_time(r->scheduled),
                        shown_time(ignore_before));
        }
        return;
    }
    if (now >= r->earliest) {
        return;
    }
    if (debug > 0) {
        std::printf("sleep until %s scheduled at %s (>= %s)\n", shown_time(r->earliest),
                    shown_time(r->scheduled), shown_time(ignore_before));
    }
    // A nonzero result means the sleep was cut short. The time of waking is recorded so that
    // requests scheduled earlier skip their sleeps too, and the reload timer restarts because the
    // resolver is set up afresh here.
    if (worker_sleep(c, r->earliest - now) != 0) {
        const time_t woken = now_seconds();
        {
            std::lock_guard<std::mutex> guard(worker_lock);
            ctx->ignore_scheduled_before = woken;
            next_res_init = woken + RES_INIT_INTERVAL;
            ctx->next_res_init = next_res_init;
        }
        intres_res_init();
        if (debug > 0) {
            std::printf("sleep interrupted by daemon, ignoring sleeps scheduled before now (%s)\n",
                        shown_time(woken));
        }
    }
}

// Sets the resolver up again when the shared interval has run out. A first call at time 100 just
// sets the timer to 160, a call at 159 does nothing, and one at 160 moves it to 220 and reloads.
void reload_resolv_conf(dnsworker_ctx *ctx)
{
    const time_t now = now_seconds();
    bool reload = false;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        if (next_res_init == 0) {
            next_res_init = now + RES_INIT_INTERVAL;
        } else if (now >= next_res_init) {
            next_res_init = now + RES_INIT_INTERVAL;
            reload = true;
        }
        ctx->next_res_init = next_res_init;
    }
    if (reload) {
        intres_res_init();
    }
}

// Packs a resolver result after the header: entries, socket addresses,
// canonical names. An entry's name field carries offset + 1 into the
// name area, 0 for no name.
blocking_pipe_header *pack_response(const blocking_gai_req *r, int rc, int gai_errno,
                                    const struct addrinfo *list, size_t *resp_octets)
{
    // The first pass only measures, so that the header and all that follows fit one zeroed block
    // that can be queued as a plain run of octets.
    int32 count = 0;
    size_t canon_octets = 0;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        count++;
        if (ai->ai_canonname != nullptr) {
            canon_octets += std::strlen(ai->ai_canonname) + 1;
        }
    }
    const size_t body = sizeof(blocking_gai_resp) + count * sizeof(struct addrinfo) +
                        count * sizeof(sockaddr_u) + canon_octets;
    const size_t total = sizeof(blocking_pipe_header) + body;
    auto *hdr = static_cast<blocking_pipe_header *>(emalloc_zero(total));
    auto *resp = reinterpret_cast<blocking_gai_resp *>(hdr + 1);
    resp->octets = body;
    resp->retcode = rc;
    resp->retry = r->retry;
    resp->gai_errno = gai_errno;
    resp->ai_count = count;

    auto *entries = reinterpret_cast<struct addrinfo *>(resp + 1);
    auto *addrs = reinterpret_cast<sockaddr_u *>(entries + count);
    char *names = reinterpret_cast<char *>(addrs + count);
    char *name_at = names;
    int32 i = 0;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next, i++) {
        entries[i] = *ai;
        // The copied pointers refer to the resolver's own list, which the caller frees after
        // packing, so none may survive in the response.
        entries[i].ai_next = nullptr;
        entries[i].ai_addr = nullptr;
        entries[i].ai_canonname = nullptr;
        INSIST(ai->ai_addrlen <= sizeof(sockaddr_u));
        if (ai->ai_addr != nullptr) {
            std::memcpy(&addrs[i], ai->ai_addr, ai->ai_addrlen);
        }
        if (ai->ai_canonname != nullptr) {
            const size_t len = std::strlen(ai->ai_canonname) + 1;
            std::memcpy(name_at, ai->ai_canonname, len);
            // Adding 1 keeps offset 0 apart from no name. If the first name takes 10 octets with
            // its NUL, the first two names are marked 1 and 11.
            const uintptr_t mark = static_cast<uintptr_t>(name_at - names) + 1;
            entries[i].ai_canonname = reinterpret_cast<char *>(mark);
            name_at += len;
        }
    }
    INSIST(static_cast<size_t>(name_at - reinterpret_cast<char *>(hdr)) == total);
    *resp_octets = total;
    return hdr;
}

// Main thread: points the packed entries at each other, their addresses
// and their names; the list, or none when empty.
struct addrinfo *unpack_response(blocking_gai_resp *resp)
{
    if (resp->ai_count <= 0) {
        return nullptr;
    }
    const int32 count = resp->ai_count;
    auto *entries = reinterpret_cast<struct addrinfo *>(resp + 1);
    auto *addrs = reinterpret_cast<sockaddr_u *>(entries + count);
    char *names = reinterpret_cast<char *>(addrs + count);
    for (int32 i = 0; i < count; i++) {
        entries[i].ai_next = (i + 1 < count) ? &entries[i + 1] : nullptr;
        entries[i].ai_addr = &addrs[i].sa;
        const uintptr_t mark = reinterpret_cast<uintptr_t>(entries[i].ai_canonname);
        entries[i].ai_canonname = (mark != 0) ? names + (mark - 1) : nullptr;
    }
    return entries;
}

bool should_retry_dns(int rescode, int res_errno)
{
    bool again;
    switch (rescode) {
    case EAI_AGAIN:
        eai_again_seen = true;
        again = true;
        break;
    case EAI_FAIL: again = true; break;
    case EAI_NODATA:
    // Until an EAI_AGAIN has shown that the resolver reports temporary trouble as such, a missing
    // name may be just that trouble and is tried again.
    case EAI_NONAME: again = !eai_again_seen; break;
    case EAI_SYSTEM:
        if (debug > 0) {
            char msg[256];
            errno_to_str(res_errno, msg, sizeof msg);
            std::printf("intres: EAI_SYSTEM errno %d (%s) means try again, right?\n", res_errno,
                        msg);
        }
        again = true;
        break;
    default: again = false; break;
    }
    if (debug > 1) {
        std::printf("intres: resolver returned: %s (%d), %sretrying\n", gai_strerror(rescode),
                    rescode, again ? "" : "not ");
    }
    return again;
}

const char *family_suffix(const struct addrinfo *hints)
{
    if (hints->ai_family == AF_INET6) {
        return " (AAAA)";
    }
    if (hints->ai_family == AF_INET) {
        return " (A)";
    }
    return "";
}

// Declared early because retry_lookup queues it as the completion of the very lookup it is
// handling.
void getaddrinfo_sometime_complete(blocking_work_req rtype, void *context, size_t respsize,
                                   void *body);

// Moves the lookup and the shared slot to its next try; doubles the interval.
void reschedule(blocking_gai_req *r, dnschild_ctx *child)
{
    const time_t now = now_seconds();
    r->scheduled = now;
    // With now at 100, an interval of 2 and a slot at 105, the retry waits until 105 and the next
    // interval is 4. The slot is raised to the chosen time, so later lookups are not scheduled
    // ahead of this one.
    time_t earliest = now + r->retry;
    if (earliest < child->next_dns_timeslot) {
        earliest = child->next_dns_timeslot;
    }
    r->earliest = earliest;
    child->next_dns_timeslot = earliest;
    r->retry = (r->retry * 2 > MAX_DNS_RETRY) ? MAX_DNS_RETRY : r->retry * 2;
}

// A temporary failure worth another try: true when the lookup went back
// on the queue.
bool retry_lookup(blocking_gai_req *r, const blocking_gai_resp *resp)
{
    // The decision comes first: it also remembers an EAI_AGAIN of a
    // lookup that is never retried.
    const bool temporary = should_retry_dns(resp->retcode, resp->gai_errno);
    if (r->retry <= 0 || !temporary) {
        return false;
    }
    // For a lookup started at the initial interval this holds just before the first reschedule
    // doubles it, so a name that keeps failing is logged once and not at each retry.
    if (r->retry == INITIAL_DNS_RETRY && (ntp_syslogmask & SYSINFO_LOG_CLASS)) {
        if (resp->retcode == EAI_SYSTEM) {
            // The %m below formats errno, so the value saved on the worker is put back first.
            errno = resp->gai_errno;
            msyslog(LOG_INFO, "retrying DNS %s%s: EAI_SYSTEM %d: %m", req_node(r),
                    family_suffix(&r->hints), resp->gai_errno);
        } else {
            msyslog(LOG_INFO, "retrying DNS %s%s: %s (%d)", req_node(r), family_suffix(&r->hints),
                    gai_strerror(resp->retcode), resp->retcode);
        }
    }
    reschedule(r, dnschild_contexts[r->dns_idx]);
    if (queue_blocking_request(BLOCKING_GETADDRINFO, r, r->octets, &getaddrinfo_sometime_complete,
                               r) == 0) {
        return true;
    }
    msyslog(LOG_ERR, "unable to retry hostname %s", req_node(r));
    return false;
}

// Ends or renews a lookup when its response arrives. A queued retry leaves the record in use;
// otherwise the callback gets the final result and the record is freed.
void getaddrinfo_sometime_complete(blocking_work_req rtype, void *context, size_t respsize,
                                   void *body)
{
    auto *r = static_cast<blocking_gai_req *>(context);
    auto *resp = static_cast<blocking_gai_resp *>(body);
    REQUIRE(rtype == BLOCKING_GETADDRINFO);
    REQUIRE(respsize == resp->octets);
    dnschild_ctx *child = dnschild_contexts[r->dns_idx];

    if (resp->retcode == 0) {
        // An interval above the initial one means the slot may lie far ahead; bringing it back to
        // now spares lookups issued next the rest of the back-off.
        if (resp->retry > INITIAL_DNS_RETRY) {
            child->next_dns_timeslot = now_seconds();
            if (debug > 0) {
                std::printf("DNS success after retry, %u next_dns_timeslot reset (%s)\n",
                            r->dns_idx, shown_time(child->next_dns_timeslot));
            }
        }
    } else if (retry_lookup(r, resp)) {
        return;
    }
    // The entries lie inside the response body and the texts inside the record freed below, so a
    // callback that needs the name or service later must copy them.
    const struct addrinfo *list = unpack_response(resp);
    (*r->callback)(resp->retcode, resp->gai_errno, r->context, req_node(r), req_serv(r), &r->hints,
                   list);
    std::free(r);
}

}  // namespace

// Copies name, service and hints into one queued record, so the caller may release them on return.
// The answer comes through the callback; on -1 the record is freed and the callback is not called.
int getaddrinfo_sometime(const char *name, const char *service, const struct addrinfo *hints,
                         int retry, gai_sometime_callback callback, void *context)
{
    REQUIRE(name != nullptr);
    if (hints != nullptr) {
        // The hints are copied as a flat structure, so pointers inside them would still refer to
        // the caller's memory when the worker reads them.
        REQUIRE(hints->ai_addrlen == 0 && hints->ai_addr == nullptr &&
                hints->ai_canonname == nullptr && hints->ai_next == nullptr);
    }
    if (service == nullptr) {
        service = "";
    }
    const size_t nodesize = std::strlen(name) + 1;
    const size_t servsize = std::strlen(service) + 1;
    const size_t octets = sizeof(blocking_gai_req) + nodesize + servsize;
    auto *r = static_cast<blocking_gai_req *>(emalloc_zero(octets));
    r->octets = octets;
    r->dns_idx = get_dnschild_ctx();
    dnschild_ctx *child = dnschild_contexts[r->dns_idx];
    const time_t now = now_seconds();
    r->scheduled = now;
    // The later of now and the slot: at 100 with a slot at 105, the lookup waits behind the
    // pending retry until 105.
    r->earliest = (now > child->next_dns_timeslot) ? now : child->next_dns_timeslot;
    child->next_dns_timeslot = r->earliest;
    if (hints != nullptr) {
        r->hints = *hints;
    }
    r->retry = retry;
    r->callback = callback;
    r->context = context;
    r->nodesize = nodesize;
    r->servsize = servsize;
    std::memcpy(req_node(r), name, nodesize);
    std::memcpy(req_serv(r), service, servsize);

    if (queue_blocking_request(BLOCKING_GETADDRINFO, r, octets, &getaddrinfo_sometime_complete,
                               r) != 0) {
        std::free(r);
        msyslog(LOG_ERR, "unable to queue getaddrinfo request");
        // Set after the logging, which may change errno itself.
        errno = EFAULT;
        return -1;
    }
    return 0;
}

// Waits for the scheduled time, refreshes the resolver if due, resolves, and queues the packed
// result for getaddrinfo_sometime_complete. A resolver failure travels in the response's retcode;
// -1 means that the response could not be queued.
int blocking_getaddrinfo(blocking_child *c, blocking_pipe_header *req)
{
    auto *r = reinterpret_cast<blocking_gai_req *>(req + 1);
    dnsworker_ctx *ctx;
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        ctx = get_worker_context(c, r->dns_idx);
    }
    wait_until_scheduled(c, ctx, r);
    reload_resolv_conf(ctx);
    if (debug > 1) {
        std::printf("blocking_getaddrinfo given node %s serv %s fam %d flags %x\n", req_node(r),
                    req_serv(r), r->hints.ai_family, static_cast<unsigned>(r->hints.ai_flags));
        std::fflush(stdout);
    }
    struct addrinfo *list = nullptr;
    const int rc = intres_getaddrinfo(req_node(r), req_serv(r), &r->hints, &list);
    // errno is read straight after the resolver call, before locking or printing can overwrite it.
    const int gai_errno = (rc == EAI_SYSTEM) ? errno : 0;
    // The resolver works again, so requests of this index that were scheduled before now need not
    // sit out their waits.
    if (rc == 0 && r->retry > INITIAL_DNS_RETRY) {
        const time_t now = now_seconds();
        {
            std::lock_guard<std::mutex> guard(worker_lock);
            ctx->ignore_scheduled_before = now;
        }
        if (debug > 0) {
            std::printf("DNS success after retry, ignoring sleeps scheduled before now (%s)\n",
                        shown_time(now));
        }
    }
    size_t octets = 0;
    blocking_pipe_header *resp = pack_response(r, rc, gai_errno, rc == 0 ? list : nullptr, &octets);
    if (list != nullptr) {
        intres_freeaddrinfo(list);
    }
    if (queue_blocking_response(c, resp, octets, req) != 0) {
        msyslog(LOG_ERR, "blocking_getaddrinfo can not queue response");
        return -1;
    }
    return 0;
}

// Copies a list into one zeroed block of entries, socket addresses and names, so a single release
// frees it all. Unlike a packed response it holds real pointers. An empty list gives null.
struct addrinfo *copy_addrinfo_list_impl(const struct addrinfo *src)
{
    size_t count = 0;
    size_t canon_octets = 0;
    for (const struct addrinfo *ai = src; ai != nullptr; ai = ai->ai_next) {
        count++;
        if (ai->ai_canonname != nullptr) {
            canon_octets += std::strlen(ai->ai_canonname) + 1;
        }
    }
    if (count == 0) {
        return nullptr;
    }
    const size_t total = count * (sizeof(struct addrinfo) + sizeof(sockaddr_u)) + canon_octets;
    auto *dst = static_cast<struct addrinfo *>(emalloc_zero(total));
    auto *addrs = reinterpret_cast<sockaddr_u *>(dst + count);
    char *name_at = reinterpret_cast<char *>(addrs + count);
    size_t i = 0;
    for (const struct addrinfo *ai = src; ai != nullptr; ai = ai->ai_next, i++) {
        // This also copies the source's pointers; address and name pointers that are not null are
        // redirected into the block below.
        dst[i] = *ai;
        INSIST(ai->ai_addrlen <= sizeof(sockaddr_u));
        if (ai->ai_addr != nullptr) {
            std::memcpy(&addrs[i], ai->ai_addr, ai->ai_addrlen);
            dst[i].ai_addr = &addrs[i].sa;
        }
        if (ai->ai_canonname != nullptr) {
            const size_t len = std::strlen(ai->ai_canonname) + 1;
            std::memcpy(name_at, ai->ai_canonname, len);
            dst[i].ai_canonname = name_at;
            name_at += len;
        }
        dst[i].ai_next = (i + 1 < count) ? &dst[i + 1] : nullptr;
    }
    return dst;
}
