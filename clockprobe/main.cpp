// The query engine of clockprobe: one libevent loop drives the name
// lookups (one resolver worker thread per name), the transmit queue, the
// two sockets, the replies and the time-outs.
#include <event2/event.h>
#include <event2/thread.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Before the option header, whose library defines a noreturn macro.
#include "ntp_assert.h"

#include "clockprobe-opts.h"
#include "clockprobe.h"
#include "clockprobe_crypto.h"
#include "iosignal.h"
#include "isc/net.h"
#include "isc/result.h"
#include "kod_management.h"
#include "networking.h"
#include "ntp_intres.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_sysclock.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"
#include "ntp_worker.h"
#include "probe_log.h"
#include "utilities.h"

// Asks the given hosts for their time until the queries are settled, a time is derived or the
// time-out passes. clockprobe_main does all set-up and starts the lookups before it enters the
// event loop. For hosts with LOOKUP_UCST, a resolved address that is not skipped becomes a
// sent_pkt on a family list and an xmt_ctx in the queue; xmt_timer_cb sends, and sock_cb matches
// replies or, when a socket is idle, looks for time-outs. The counters n_pending_dns and
// n_pending_ntp tie these steps together, since check_exit_conditions ends the loop when both are
// zero.
int ntpver = 4;
double steplimit;
struct key *keys;
struct event_base *base;

namespace {

constexpr int LOOKUP_BCST = 0x0001;  // given with -b
constexpr int LOOKUP_UCST = 0x0002;  // requests are sent
constexpr int LOOKUP_CONC = 0x0004;  // given with -c

// One host argument; the name text follows the record.
struct dns_ctx {
    // Points just past this record into the same allocation made by handle_lookup, so it lives
    // exactly as long as the record.
    const char *name;
    int flags;
    // -1 when no authentication was asked for; key is then null.
    int key_id;
    struct timeval timeout;
    struct key *key;
};

// One address to be queried.
struct sent_pkt {
    sent_pkt *link;
    dns_ctx *dctx;
    sockaddr_u addr;
    time_t stime;  // Unix seconds of the transmission, 0 until sent
    // Set once the query is answered or timed out, so that n_pending_ntp is lowered only once for
    // it.
    int done;
    pkt x_pkt;     // the request as sent
    time_t msent;  // monotonic seconds of the transmission (ages)
};

// One request waiting for its time to leave.
struct xmt_ctx {
    xmt_ctx *link;
    int sock;
    time_t sched;  // monotonic second at or after which it is due
    sent_pkt *spkt;
};

int n_pending_dns;
int n_pending_ntp;
// -1 means not open; sock6 keeps it when IPv6 does not work.
int sock4 = -1;
int sock6 = -1;
struct event *ev_sock4;
struct event *ev_sock6;
// Index 0 holds IPv4 and 1 IPv6, newest first. Records stay listed after a reply, so later lookups
// still find duplicates and late replies still match.
sent_pkt *fam_listheads[2];
xmt_ctx *xmt_q;
struct event *ev_xmt_timer;
struct event *ev_worker_timeout;
struct timeval gap;
// Just under a second: a socket without traffic for that long calls sock_cb with EV_TIMEOUT, which
// is what drives the time-out checks.
struct timeval wakeup_tv = {0, 888888};
int response_timeout;
struct timeval response_tv;
time_t start_mono;  // monotonic seconds when the loop was entered
// Set along with event_base_loopexit; xmt_timer_cb reads it so that no further request leaves
// while the loop winds down.
int shutting_down;
int ai_fam_pref = AF_UNSPEC;
pkt rbuf;  // the one receive buffer; datagrams fill at most CP_RECV_MAX

msyslog_limit lim_unexpected = MSYSLOG_LIMIT("Packet from unexpected source");

// Ages, schedules and the overall time-out count on the monotonic clock, so
// that stepping the clock neither ends the run early nor stretches it.
time_t mono_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// The microseconds of the loop's time, for the debug traces.
unsigned now_usec()
{
    struct timeval tv {};
    gettimeofday_cached(base, &tv);
    return static_cast<unsigned>(tv.tv_usec);
}

const char *program_name()
{
    const char *p = progname != nullptr ? progname : "clockprobe";
    const char *slash = std::strrchr(p, '/');
    return slash != nullptr ? slash + 1 : p;
}

void check_exit_conditions()
{
    // time_derived ends the run early unless the WAIT option asks to hear the remaining servers.
    // loopexit lets the callbacks already active finish, so callers may go on after this returns.
    if ((n_pending_ntp == 0 && n_pending_dns == 0) || (time_derived && !ENABLED_OPT(WAIT))) {
        event_base_loopexit(base, nullptr);
        shutting_down = 1;
    } else if (debug > 1) {
        std::printf("%d NTP and %d name queries pending\n", n_pending_ntp, n_pending_dns);
    }
}

void dec_pending_ntp(const char *name, const sockaddr_u *server)
{
    // The test keeps the counter from going negative, where the check for zero in
    // check_exit_conditions could miss it.
    if (n_pending_ntp > 0) {
        --n_pending_ntp;
        check_exit_conditions();
    } else if (debug > 0) {
        std::printf("n_pending_ntp was zero before decrement for %s\n", hostnameaddr(name, server));
    }
}

void xmt(xmt_ctx *xctx)
{
    sent_pkt *spkt = xctx->spkt;
    dns_ctx *dctx = spkt->dctx;
    struct timespec ts;
    if (sysclock_gettime(CLOCK_REALTIME, &ts) != 0) {
        msyslog(LOG_ERR, "xmt: gettimeofday() failed: %m");
        std::exit(1);
    }
    struct timeval tv_xmt;
    // Packets count seconds from 1900 and Unix from 1970; JAN_1970 is the difference, taken off
    // again for stime below.
    tv_xmt.tv_sec = ts.tv_sec + JAN_1970;
    tv_xmt.tv_usec = ts.tv_nsec / 1000;

    pkt x_pkt;
    const int pkt_len = generate_pkt(&x_pkt, &tv_xmt, dctx->key_id, dctx->key);
    // On a failed send stime stays 0, so neither find_sent nor timeout_queries looks at the
    // record; the query must therefore be settled here.
    if (!sendpkt(xctx->sock, &spkt->addr, &x_pkt, pkt_len)) {
        dec_pending_ntp(dctx->name, &spkt->addr);
        return;
    }
    std::memcpy(&spkt->x_pkt, &x_pkt,
                static_cast<size_t>(pkt_len < CP_REQ_MAX ? pkt_len : CP_REQ_MAX));
    spkt->stime = tv_xmt.tv_sec - JAN_1970;
    spkt->msent = mono_seconds();
    if (debug > 1)
        std::printf("xmt: %lx.%6.6u %s %s\n", static_cast<unsigned long>(tv_xmt.tv_sec),
                    static_cast<unsigned>(tv_xmt.tv_usec), dctx->name, stoa(&spkt->addr));
}

void xmt_timer_cb(evutil_socket_t, short, void *)
{
    if (xmt_q == nullptr || shutting_down)
        return;
    const time_t now = mono_seconds();
    // Sends at most one request per call; the timer is then set again for the next one, so due
    // requests leave gap apart and not in a burst.
    if (xmt_q->sched <= now) {
        xmt_ctx *x = xmt_q;
        // Unlinked before xmt, and only the queue entry is freed: the sent_pkt stays on its family
        // list for the reply.
        xmt_q = x->link;
        if (debug > 1)
            std::printf("xmt_timer_cb: at .%6.6u -> %s\n", now_usec(), stoa(&x->spkt->addr));
        xmt(x);
        std::free(x);
        if (xmt_q == nullptr)
            return;
    }
    struct timeval interval;
    // The next entry's wait is its remaining whole seconds, such as 2 when sched is now + 2; an
    // entry already due waits only for gap.
    if (now < xmt_q->sched) {
        interval.tv_sec = xmt_q->sched - now;
        interval.tv_usec = 0;
        if (debug > 1)
            std::printf("xmt_timer_cb: at .%6.6u next %ld seconds\n", now_usec(),
                        static_cast<long>(interval.tv_sec));
    } else {
        interval = gap;
        if (debug > 1)
            std::printf("xmt_timer_cb: at .%6.6u gap %6.6u\n", now_usec(),
                        static_cast<unsigned>(gap.tv_usec));
    }
    event_add(ev_xmt_timer, &interval);
}

void queue_xmt(int sock, dns_ctx *dctx, sent_pkt *spkt, u_int xmt_delay)
{
    sent_pkt **pkt_listp = IS_IPV4(&spkt->addr) ? &fam_listheads[0] : &fam_listheads[1];
    // Two names may resolve to one address, which is asked only once. The new record is not linked
    // yet, so freeing it is enough, after its count has been given back.
    for (sent_pkt *match = *pkt_listp; match != nullptr; match = match->link) {
        if (SOCK_EQ(&spkt->addr, &match->addr)) {
            if (strcasecmp(spkt->dctx->name, match->dctx->name) != 0)
                std::printf("%s %s duplicate address from %s ignored.\n", sptoa(&match->addr),
                            match->dctx->name, spkt->dctx->name);
            else
                std::printf("%s %s, duplicate address ignored.\n", sptoa(&match->addr),
                            match->dctx->name);
            // This cannot bring both counters to zero, as clockprobe_name_resolved still holds its
            // own count in n_pending_dns.
            dec_pending_ntp(spkt->dctx->name, &spkt->addr);
            std::free(spkt);
            return;
        }
    }
    spkt->link = *pkt_listp;
    *pkt_listp = spkt;

    auto *xctx = static_cast<xmt_ctx *>(emalloc_zero(sizeof(xmt_ctx)));
    xctx->sock = sock;
    xctx->spkt = spkt;
    const time_t now = mono_seconds();
    // Addresses of one family from the same lookup leave two seconds apart: xmt_delay 0, 1, 2
    // gives now, now + 2, now + 4.
    xctx->sched = now + 2 * static_cast<time_t>(xmt_delay);
    // Behind every entry that is not later: equal times keep their order.
    xmt_ctx **at = &xmt_q;
    while (*at != nullptr && (*at)->sched <= xctx->sched)
        at = &(*at)->link;
    xctx->link = *at;
    *at = xctx;
    (void)dctx;

    // Only a new head changes when the timer must fire; otherwise the time set for the present
    // head still serves. event_add on a pending event replaces its old time.
    if (xmt_q == xctx) {
        if (ev_xmt_timer == nullptr) {
            ev_xmt_timer = event_new(base, -1, EV_TIMEOUT, &xmt_timer_cb, nullptr);
            if (ev_xmt_timer == nullptr) {
                msyslog(LOG_ERR, "queue_xmt: event_new(base, -1, EV_TIMEOUT) failed!");
                std::exit(1);
            }
        }
        struct timeval start_cb;
        start_cb.tv_sec = xctx->sched > now ? xctx->sched - now : 0;
        start_cb.tv_usec = 0;
        event_add(ev_xmt_timer, &start_cb);
        if (debug > 1)
            std::printf("queue_xmt: xmt timer for %u usec\n",
                        static_cast<unsigned>(start_cb.tv_usec));
    }
}

int check_kod(const struct addrinfo *ai)
{
    char *hostname = addrinfo_to_str(ai);
    if (debug > 1)
        std::printf("check_kod: checking <%s>\n", hostname);
    kod_entry *reason = nullptr;
    const int found = search_entry(hostname, &reason);
    if (found != 0)
        std::printf("prior KoD for %s, skipping.\n", hostname);
    std::free(reason);
    std::free(hostname);
    return found != 0;
}

void clockprobe_name_resolved(int rescode, int gai_errno, void *context, const char *name,
                              const char *service, const struct addrinfo *hints,
                              const struct addrinfo *addr)
{
    (void)name;
    (void)service;
    (void)hints;
    auto *dctx = static_cast<dns_ctx *>(context);
    if (rescode != 0) {
        if (rescode == EAI_SYSTEM) {
            // EAI_SYSTEM says that the cause is in errno; the lookup ran in a worker, so its value
            // arrives as gai_errno and is restored for %m.
            errno = gai_errno;
            mfprintf(stderr, "%s lookup error %m\n", dctx->name);
        } else {
            std::fprintf(stderr, "%s lookup error %s\n", dctx->name, gai_strerror(rescode));
        }
    } else {
        if (debug > 2)
            std::printf(
                "%s [%s]\n", dctx->name,
                (addr != nullptr && addr->ai_canonname != nullptr) ? addr->ai_canonname : "");
        // Counted per family, so the first IPv4 and the first IPv6 address both go out without
        // delay. Skipped addresses take no number.
        u_int j4 = 0;
        u_int j6 = 0;
        for (const struct addrinfo *ai = addr; ai != nullptr; ai = ai->ai_next) {
            if (check_kod(ai))
                continue;
            int sock;
            u_int xmt_delay;
            switch (ai->ai_family) {
            case AF_INET:
                sock = sock4;
                xmt_delay = j4++;
                break;
            case AF_INET6:
                if (!ipv6_works)
                    continue;
                sock = sock6;
                xmt_delay = j6++;
                break;
            default:
                msyslog(LOG_ERR, "clockprobe_name_resolved: unexpected ai_family: %d",
                        ai->ai_family);
                std::exit(1);
            }
            ++n_pending_ntp;
            if (dctx->flags & LOOKUP_UCST) {
                auto *spkt = static_cast<sent_pkt *>(emalloc_zero(sizeof(sent_pkt)));
                spkt->dctx = dctx;
                size_t octets = ai->ai_addrlen;
                if (octets > sizeof(spkt->addr))
                    octets = sizeof(spkt->addr);
                std::memcpy(&spkt->addr, ai->ai_addr, octets);
                queue_xmt(sock, dctx, spkt, xmt_delay);
            }
        }
    }
    // Given back only after the loop over the addresses, so the run cannot end on pending counts
    // while some are still being queued.
    --n_pending_dns;
    check_exit_conditions();
}

void handle_lookup(const char *name, int flags)
{
    if (debug > 0)
        std::printf("handle_lookup(%s,%#x)\n", name, flags);
    struct addrinfo hints {};
    hints.ai_family = ai_fam_pref;
    hints.ai_flags = AI_CANONNAME | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;

    const size_t name_sz = std::strlen(name) + 1;
    // One zeroed block holds the record and the name. It is not freed here or in the callback,
    // because each sent_pkt points to it until the end of the run.
    auto *ctx = static_cast<dns_ctx *>(emalloc_zero(sizeof(dns_ctx) + name_sz));
    char *name_copy = reinterpret_cast<char *>(ctx + 1);
    std::memcpy(name_copy, name, name_sz);
    ctx->name = name_copy;
    ctx->flags = flags;
    ctx->timeout = response_tv;
    ctx->key = nullptr;
    if (HAVE_OPT(AUTHENTICATION)) {
        ctx->key_id = static_cast<int>(OPT_VALUE_AUTHENTICATION);
        get_key(ctx->key_id, &ctx->key);
    } else {
        ctx->key_id = -1;
    }
    // Raised before the call so that the callback's decrement has a matching count; a refused
    // lookup gives it back right here.
    ++n_pending_dns;
    if (getaddrinfo_sometime(name, "123", &hints, 0, &clockprobe_name_resolved, ctx) != 0) {
        --n_pending_dns;
        check_exit_conditions();
    }
}

void timeout_query(sent_pkt *spkt)
{
    // Set before the count is lowered; a late reply then still reaches handle_pkt through sock_cb,
    // but is not counted again.
    spkt->done = 1;
    const char xflag = (spkt->dctx->flags & LOOKUP_UCST) ? 'U' : 'B';
    msyslog(LOG_INFO, "%s no %cCST response after %d seconds",
            hostnameaddr(spkt->dctx->name, &spkt->addr), xflag,
            static_cast<int>(spkt->dctx->timeout.tv_sec));
    dec_pending_ntp(spkt->dctx->name, &spkt->addr);
}

void timeout_queries()
{
    if (debug > 2)
        std::printf("timeout_queries: called to check %u items\n", 2u);
    const time_t now = mono_seconds();
    int didsomething = 0;
    for (sent_pkt *head : fam_listheads) {
        for (sent_pkt *spkt = head; spkt != nullptr; spkt = spkt->link) {
            didsomething = 1;
            if (spkt->stime == 0 || spkt->done)
                continue;
            const long age = static_cast<long>(now - spkt->msent);
            if (debug > 2)
                std::printf("%s %s %cCST age %ld\n", stoa(&spkt->addr), spkt->dctx->name,
                            (spkt->dctx->flags & LOOKUP_UCST) ? 'U' : 'B', age);
            // Ages are whole seconds and the test is strict: with a time-out of 5 a query expires
            // at age 6, not 5.
            if (age > response_timeout)
                timeout_query(spkt);
        }
    }
    if (debug > 2)
        std::printf("timeout_queries: didsomething is %d, age is %ld\n", didsomething,
                    static_cast<long>(now - start_mono));
    // The limit for the whole run, measured from the start of the loop: it ends the loop even with
    // lookups or queued requests still pending.
    if (now - start_mono > response_timeout) {
        if (debug > 2)
            std::printf("timeout_queries: bail!\n");
        event_base_loopexit(base, nullptr);
        shutting_down = 1;
    }
}

// The request of a sent record whose address the sender has; records not
// sent yet have no transmit stamp a reply could echo.
sent_pkt *find_sent(int fd, const sockaddr_u *sender)
{
    for (sent_pkt *spkt = fam_listheads[fd == sock6 ? 1 : 0]; spkt != nullptr; spkt = spkt->link) {
        if (spkt->stime == 0 || AF(&spkt->addr) != AF(sender))
            continue;
        if (IS_IPV4(sender) && NSRCADR(&spkt->addr) == NSRCADR(sender))
            return spkt;
        // The scope is part of the match, since the same link-local address can exist on more than
        // one interface.
        if (IS_IPV6(sender) &&
            std::memcmp(PSOCK_ADDR6(&spkt->addr), PSOCK_ADDR6(sender), sizeof(in6_addr)) == 0 &&
            SCOPE(&spkt->addr) == SCOPE(sender))
            return spkt;
    }
    return nullptr;
}

void sock_cb(evutil_socket_t fd, short what, void *)
{
    if (fd != sock4 && fd != sock6)
        return;
    if (debug > 2)
        std::printf("sock_cb: event on sock%s:%s%s%s%s\n", fd == sock6 ? "6" : "4",
                    (what & EV_TIMEOUT) ? " timeout" : "", (what & EV_READ) ? " read" : "",
                    (what & EV_WRITE) ? " write" : "", (what & EV_SIGNAL) ? " signal" : "");
    // A read has priority; the time-out check waits for the next idle wake-up.
    if (!(what & EV_READ)) {
        if (what & EV_TIMEOUT)
            timeout_queries();
        return;
    }
    sockaddr_u sender;
    int rpktl = recvdata(fd, &sender, &rbuf, CP_RECV_MAX);
    if (rpktl < 0) {
        msyslog(LOG_DEBUG, "recvfrom error %m");
        return;
    }
    sent_pkt *spkt = find_sent(fd, &sender);
    if (spkt == nullptr) {
        msyslog_limited(&lim_unexpected, LOG_WARNING, "Packet from unexpected source %s dropped",
                        sptoa(&sender));
        return;
    }
    if (debug > 0)
        std::printf("sock_cb: %s %s\n", spkt->dctx->name, sptoa(&sender));
    // The result replaces the length in rpktl, so handle_pkt gets what process_pkt returned rather
    // than the raw datagram length.
    rpktl = process_pkt(&rbuf, &sender, rpktl, MODE_SERVER, &spkt->x_pkt, "sock_cb");
    if (debug > 1)
        std::printf("sock_cb: process_pkt returned %d\n", rpktl);
    // A reply that matches a sent record settles the query, whatever process_pkt returned; the
    // flag keeps later replies from the same server from lowering the count again.
    if (!spkt->done && (spkt->dctx->flags & LOOKUP_UCST)) {
        dec_pending_ntp(spkt->dctx->name, &spkt->addr);
        spkt->done = 1;
    }
    const int rc = handle_pkt(rpktl, &rbuf, &spkt->addr, spkt->dctx->name);
    if (rc != 0 && debug > 0)
        std::printf("sock_cb: handle_pkt() returned %d\n", rc);
    // Asked again because dec_pending_ntp ran before handle_pkt; a time_derived raised by now ends
    // the loop.
    check_exit_conditions();
}

int open_socket(int family, struct event **evp)
{
    const char *fam_name = family == AF_INET ? "PF_INET" : "PF_INET6";
    const char *sock_name = family == AF_INET ? "sock4" : "sock6";
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd == -1) {
        msyslog(LOG_ERR, "open_sockets: socket(%s) failed: %m", fam_name);
        std::exit(1);
    }
    make_socket_nonblocking(fd);
    sockaddr_u name{};
    AF(&name) = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
        // The IPv4 socket has the IPv4 side of the port (-r binds both to 123).
        const int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    SET_PORT(&name, HAVE_OPT(USERESERVEDPORT) ? 123 : 0);
    if (bind(fd, &name.sa, SOCKLEN(&name)) == -1) {
        msyslog(LOG_ERR, "open_sockets: bind(%s) failed: %m", sock_name);
        std::exit(1);
    }
    *evp = event_new(base, fd, EV_TIMEOUT | EV_READ | EV_PERSIST, &sock_cb, nullptr);
    if (*evp == nullptr)
        msyslog(LOG_ERR, "open_sockets: event_new(base, %s) failed!", sock_name);
    else
        event_add(*evp, &wakeup_tv);
    return fd;
}

void open_sockets()
{
    sock4 = open_socket(AF_INET, &ev_sock4);
    if (ipv6_works)
        sock6 = open_socket(AF_INET6, &ev_sock6);
}

void worker_resp_cb(evutil_socket_t fd, short what, void *ctx)
{
    REQUIRE(what & EV_READ);
    auto *c = static_cast<blocking_child *>(ctx);
    INSIST(fd == c->resp_read_pipe);
    process_blocking_resp(c);
}

void clockprobe_addremove_fd(int fd, int is_pipe, int remove_it)
{
    if (is_pipe) {
        msyslog(LOG_ERR, "fatal: pipes not supported on systems with socketpair()");
        std::exit(1);
    }
    blocking_child *c = nullptr;
    // The worker library passes only the descriptor, so the child is found by its response end;
    // its resp_read_ctx holds the event between adding and removing.
    for (size_t idx = 0; idx < blocking_children_alloc; idx++) {
        if (blocking_children[idx] != nullptr && blocking_children[idx]->resp_read_pipe == fd) {
            c = blocking_children[idx];
            break;
        }
    }
    if (c == nullptr)
        return;
    auto *ev = static_cast<struct event *>(c->resp_read_ctx);
    if (remove_it) {
        if (ev != nullptr) {
            event_del(ev);
            event_free(ev);
            c->resp_read_ctx = nullptr;
        }
        return;
    }
    ev = event_new(base, fd, EV_READ | EV_PERSIST, &worker_resp_cb, c);
    if (ev == nullptr) {
        msyslog(LOG_ERR, "clockprobe_addremove_fd: event_new(base, fd) failed!");
        return;
    }
    c->resp_read_ctx = ev;
    event_add(ev, nullptr);
}

void worker_timeout(evutil_socket_t, short what, void *)
{
    REQUIRE(what & EV_TIMEOUT);
    worker_idle_timer_fired();
}

void clockprobe_libevent_log_cb(int severity, const char *msg)
{
    int level;
    switch (severity) {
    case EVENT_LOG_MSG: level = LOG_NOTICE; break;
    case EVENT_LOG_WARN: level = LOG_WARNING; break;
    case EVENT_LOG_ERR: level = LOG_ERR; break;
    default: level = LOG_DEBUG; break;
    }
    // Passed as an argument, so that percent signs in the text are not taken as formats.
    msyslog(level, "%s", msg);
}

// The worker library's idle hook: arms (seconds > 0) or cancels the
// worker timeout event.
void arm_worker_timeout(u_int seconds)
{
    // Before the base exists and after clockprobe_main has freed it there is no loop to arm.
    if (base == nullptr)
        return;
    // The event is made once and reused; deleting first covers both uses, since 0 seconds then
    // just returns with the timer off.
    if (ev_worker_timeout != nullptr) {
        event_del(ev_worker_timeout);
    } else {
        ev_worker_timeout = event_new(base, -1, EV_TIMEOUT, &worker_timeout, nullptr);
        if (ev_worker_timeout == nullptr) {
            msyslog(LOG_ERR, "intres_timeout_req: event_new(base, -1, EV_TIMEOUT) failed!");
            return;
        }
    }
    if (seconds == 0)
        return;
    struct timeval tv = {static_cast<time_t>(seconds), 0};
    event_add(ev_worker_timeout, &tv);
}

}  // namespace

int clockprobe_main(int argc, char **argv, const char *clockprobeVersion)
{
    clockprobe_init_logging(argv[0]);

    // The upper 16 bits carry the major and minor version, so releases that differ only in the
    // lower parts pass.
    if ((event_get_version_number() >> 16) != 0x0201) {
        std::fprintf(stderr, "Incompatible libevent versions: have %s, built with %s\n",
                     event_get_version(), "2.1.2-alpha-dev");
        return 70;
    }

    init_lib();
    init_auth();
    ntp_trust_rcdir(".ntprc");
    const int optct = ntpOptionProcess(&clockprobeOptions, argc, argv);
    argc -= optct;
    argv += optct;

    debug = static_cast<int>(OPT_VALUE_SET_DEBUG_LEVEL);
    if (debug > 1)
        std::printf("init_lib() done, %s%s\n", ipv4_works ? "ipv4_works " : "",
                    ipv6_works ? "ipv6_works " : "");
    ntpver = static_cast<int>(OPT_VALUE_NTPVERSION);
    steplimit = static_cast<double>(OPT_VALUE_STEPLIMIT) / 1000.0;
    long gap_ms = OPT_VALUE_GAP;
    if (gap_ms < 0)
        gap_ms = 0;
    gap.tv_sec = 0;
    // tv_usec must stay below a million while tv_sec is 0, so 50 ms becomes 50000 and anything
    // from 1000 ms up is held at 999999.
    gap.tv_usec = gap_ms >= 1000 ? 999999 : gap_ms * 1000;

    if (HAVE_OPT(LOGFILE))
        open_logfile(OPT_ARG(LOGFILE));

    msyslog(LOG_INFO, "%s", clockprobeVersion);

    if (argc == 0 && !HAVE_OPT(BROADCAST) && !HAVE_OPT(CONCURRENT)) {
        std::printf("%s: Must supply at least one of -b hostname, -c hostname, or hostname.\n",
                    program_name());
        return 64;
    }

    response_timeout = static_cast<int>(OPT_VALUE_TIMEOUT);
    response_tv.tv_sec = response_timeout;
    response_tv.tv_usec = 0;

    if (isc_net_probeipv6() != ISC_R_SUCCESS) {
        ai_fam_pref = AF_INET;
        if (debug > 0)
            std::printf("No ipv6 support available, forcing ipv4\n");
    } else if (HAVE_OPT(IPV4)) {
        ai_fam_pref = AF_INET;
    } else if (HAVE_OPT(IPV6)) {
        ai_fam_pref = AF_INET6;
    }

    // Loaded before any lookup starts, because check_kod consults it for each resolved address;
    // the keys are likewise needed by get_key in handle_lookup.
    kod_init_kod_db(OPT_ARG(KOD), 0);
    if (HAVE_OPT(KEYFILE))
        auth_init(OPT_ARG(KEYFILE), &keys);

    probe_settings.authenticate = HAVE_OPT(AUTHENTICATION);
    probe_settings.step = HAVE_OPT(STEP);
    probe_settings.slew = HAVE_OPT(SLEW);

    event_set_log_callback(&clockprobe_libevent_log_cb);
    // libevent wants debug mode and the thread support chosen before the first base or event is
    // created, so this order matters.
    if (debug > 0)
        event_enable_debug_mode();
    evthread_use_pthreads();
    if (debug > 0)
        evthread_enable_lock_debugging();
    struct event_config *evcfg = event_config_new();
    if (evcfg == nullptr) {
        std::printf("%s: event_config_new() failed!\n", program_name());
        return -1;
    }
    base = event_base_new_with_config(evcfg);
    event_config_free(evcfg);
    if (base == nullptr) {
        std::printf("%s: event_base_new() failed!\n", program_name());
        return -1;
    }

    worker_per_query = 1;
    // Installed before the first lookup, so that the worker library can register its response
    // descriptors with this loop.
    addremove_io_fd = &clockprobe_addremove_fd;
    intres_timeout_hook = &arm_worker_timeout;

    // The lookups' callback copies sock4 or sock6 into each queue entry, so the sockets must be
    // opened first.
    open_sockets();

    if (HAVE_OPT(BROADCAST)) {
        const int cn = STACKCT_OPT(BROADCAST);
        const char **cp = STACKLST_OPT(BROADCAST);
        for (int i = 0; i < cn; i++)
            handle_lookup(cp[i], LOOKUP_BCST);
    }
    if (HAVE_OPT(CONCURRENT)) {
        const int cn = STACKCT_OPT(CONCURRENT);
        const char **cp = STACKLST_OPT(CONCURRENT);
        for (int i = 0; i < cn; i++)
            handle_lookup(cp[i], LOOKUP_UCST | LOOKUP_CONC);
    }
    for (int i = 0; i < argc; i++)
        handle_lookup(argv[i], LOOKUP_UCST);

    // Taken just before the loop, so set-up time does not count against the run's limit in
    // timeout_queries.
    start_mono = mono_seconds();
    event_base_dispatch(base);
    // Resolver threads may still be finishing: nothing looks at their
    // events any more.
    event_base_free(base);
    // Tells arm_worker_timeout that the loop is gone.
    base = nullptr;

    // The status is 0 when the clock was adjusted or no adjustment was asked for, and 1 when STEP
    // or SLEW was given but nothing was adjusted.
    if (time_adjusted)
        return 0;
    if (HAVE_OPT(STEP) || HAVE_OPT(SLEW))
        return 1;
    return 0;
}
