// clockstep's start-up: the command line, the server list, the sockets,
// the 5 Hz timer and the receive loop.
#include "clockstep.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "iosignal.h"
#include "isc/net.h"
#include "ntp_assert.h"
#include "ntp_getopt.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_numparse.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"

// Turns the command line into a list of server records, opens the sockets and runs until every
// record is complete, then returns the result of clock_adjust. The timer signal only raises
// alarm_flag; run_loop turns it into a call of timer(), which transmits to the records that are
// due. input_handler stamps and queues datagrams, and run_loop passes them to receive(). A
// record's event_time is the tick of its next action, or zero once complete. Servers must be added
// before init_io, which sizes the buffer pool by their number.
int sys_samples = 4;
// Counted in timer ticks, not seconds; the default is two seconds.
u_long sys_timeout = 2 * TIMER_HZ;
int sys_version = NTP_VERSION;
int sys_authenticate = 0;
u_int32 sys_authkey = 0;
// A binary fraction of a second in units of 2^-32, taken from the fraction half of an l_fp.
u_long sys_authdelay = 0;
const char *key_file = "/etc/ntp.keys";
int always_step = 0;
int never_step = 0;
int simple_query = 0;
int unpriv_port = 0;
int verbose = 0;
int ai_fam_templ = AF_UNSPEC;

struct server *sys_servers = nullptr;
int sys_numservers = 0;
// Raised only through server_complete; the run ends when it reaches sys_numservers, which can
// itself grow while the loop runs.
int complete_servers = 0;
volatile sig_atomic_t alarm_flag = 0;
int initializing = 1;
int nbsock = 0;
int mcast_responders = 0;

namespace {

// fd, fd_family and fdmask share one index: entry i describes the same socket in all three, and
// entries from nbsock on are unused.
int fd[MAX_AF];
int fd_family[MAX_AF];
struct pollfd fdmask[MAX_AF];
timer_t clockstep_timerid;

constexpr char kOptions[] = "46a:bBde:k:o:p:qst:uv";
constexpr int kSelectTimeoutMs = 60 * 1000;
constexpr int kDiscardOctets = 100;

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: %s [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] "
                 "[-t timeo] server ...\n",
                 progname);
    std::exit(2);
}

// The time-out in ticks of a 16.16 number of seconds: five ticks a
// second, rounded, never below one second. Worked in 64 bits so that a
// negative value gets the minimum rather than wrapping to a huge count.
u_long timeout_ticks(s_fp seconds)
{
    // Adding 0x8000 rounds to the nearest tick. 1.5 seconds is 98304, and (98304 * 5 + 32768) /
    // 65536 gives 8 ticks; 0.2 seconds gives 1 and is raised to 5.
    const int64_t ticks = (static_cast<int64_t>(seconds) * TIMER_HZ + 0x8000) / 65536;
    return ticks < TIMER_HZ ? TIMER_HZ : static_cast<u_long>(ticks);
}

// The options; a usage error ends the run with status 2.
void read_options(int argc, char *argv[])
{
    int c;
    bool errflg = false;
    while ((c = ntp_getopt(argc, argv, kOptions)) != -1) {
        switch (c) {
        case '4': ai_fam_templ = AF_INET; break;
        case '6': ai_fam_templ = AF_INET6; break;
        case 'a': {
            u_long key;
            if (!atouint(ntp_optarg, &key)) {
                std::fprintf(stderr, "%s: key %s is not a number\n", progname, ntp_optarg);
                errflg = true;
                break;
            }
            sys_authkey = static_cast<u_int32>(key);
            // Naming a key also turns authentication on, which later makes read_keys demand that
            // this key exists.
            sys_authenticate = 1;
            break;
        }
        case 'b':
            // Each of -b and -B clears the other, so the last one on the command line wins.
            ++always_step;
            never_step = 0;
            break;
        case 'B':
            ++never_step;
            always_step = 0;
            break;
        case 'd': ++debug; break;
        case 'e': {
            l_fp tmp;
            // Only delays below one second are accepted, so the fraction alone holds the whole
            // value.
            if (!atolfp(ntp_optarg, &tmp) || tmp.l_ui != 0) {
                std::fprintf(stderr, "%s: encryption delay %s is unlikely\n", progname, ntp_optarg);
                errflg = true;
            } else {
                sys_authdelay = tmp.l_uf;
            }
            break;
        }
        case 'k': key_file = ntp_optarg; break;
        case 'o': {
            long v;
            if (!atoint(ntp_optarg, &v)) {
                std::fprintf(stderr, "%s: version %s is not a number\n", progname, ntp_optarg);
                errflg = true;
                break;
            }
            sys_version = static_cast<int>(v);
            break;
        }
        case 'p': {
            // Starts at 0 because the error message prints it even when the text could not be
            // parsed.
            long v = 0;
            if (!atoint(ntp_optarg, &v) || v < 1 || v > NTP_SHIFT_CLOCKSTEP) {
                std::fprintf(stderr, "%s: number of samples (%d) is invalid\n", progname,
                             static_cast<int>(v));
                errflg = true;
            } else {
                sys_samples = static_cast<int>(v);
            }
            break;
        }
        case 'q': ++simple_query; break;
        case 's': syslogit = 1; break;
        case 't': {
            l_fp tmp;
            if (!atolfp(ntp_optarg, &tmp)) {
                std::fprintf(stderr, "%s: timeout %s is undecodeable\n", progname, ntp_optarg);
                errflg = true;
            } else {
                sys_timeout = timeout_ticks(lfp_to_sfp(&tmp));
            }
            break;
        }
        case 'u': unpriv_port = 1; break;
        case 'v': ++verbose; break;
        default: errflg = true; break;
        }
    }
    // Acted on only after the whole command line is read, so that several bad options are all
    // reported in one run.
    if (errflg)
        usage();
}

void open_log()
{
    if (syslogit) {
        init_logging("clockstep", 0, 1);
        setlogmask(debug ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));
    }
}

void read_keys()
{
    init_auth();
    if (!authreadkeys(key_file)) {
        msyslog(LOG_ERR, "no key file <%s>, exiting", key_file);
        std::exit(1);
    }
    authtrust(sys_authkey, 1);
    // Marking an identifier trusted makes an entry for it even when the
    // file has no such key: only a trusted entry with a secret will do.
    if (!authistrusted(sys_authkey) || !authhavekey(sys_authkey)) {
        msyslog(LOG_ERR, "authentication key %lu unknown", static_cast<u_long>(sys_authkey));
        std::exit(1);
    }
}

bool is_multicast(const sockaddr_u *a)
{
    if (IS_IPV4(a))
        return (SRCADR(a) & 0xf0000000u) == 0xe0000000u;
    if (IS_IPV6(a))
        return NSRCADR6(a)[0] == 0xff;
    return false;
}

bool same_address(const sockaddr_u *a, const sockaddr_u *b)
{
    if (!SAME_AF(a, b))
        return false;
    if (IS_IPV4(a))
        return NSRCADR(a) == NSRCADR(b);
    // The scope counts as part of an IPv6 address, since the same link-local address on two
    // interfaces can belong to two hosts. Ports are not compared.
    return std::memcmp(NSRCADR6(a), NSRCADR6(b), 16) == 0 && SCOPE(a) == SCOPE(b);
}

// The main loop: ticks and replies until every record is complete.
void run_loop()
{
    while (complete_servers < sys_numservers) {
        int was_alarmed = alarm_flag;
        alarm_flag = 0;
        // Waits only when there is nothing to do: a pending tick or a filled buffer goes straight
        // to the work below.
        if (!was_alarmed && !has_full_recv_buffer()) {
            errno = 0;
            const int nfound = poll(fdmask, static_cast<nfds_t>(nbsock), kSelectTimeoutMs);
            if (nfound > 0) {
                input_handler();
            } else if (nfound == -1) {
                // The timer signal regularly interrupts poll, so EINTR is the normal way out of
                // the wait and is not logged.
                if (errno != EINTR)
                    msyslog(LOG_ERR, "poll() error: %m");
            } else if (errno != 0) {
                msyslog(LOG_DEBUG, "poll(): nfound = %d, error: %m", nfound);
            }
        }
        // Picks up ticks that came in during the wait. Several of them still lead to one call of
        // timer(), so current_time then moves on by one only.
        was_alarmed |= alarm_flag;
        alarm_flag = 0;
        recvbuf_t *rbuf;
        // Replies are handled before the tick, so one that has already arrived can update its
        // record before timer() decides whether to transmit again. Each buffer goes back to the
        // pool right after receive(), which therefore must not keep a pointer to it.
        while ((rbuf = get_full_recv_buffer()) != nullptr) {
            receive(rbuf);
            freerecvbuf(rbuf);
        }
        if (was_alarmed)
            timer();
    }
}

}  // namespace

s_fp lfp_to_sfp(const l_fp *v)
{
    // Saturates wherever the seconds do not fit 16 signed bits, so that an
    // interval of 32768 s to 65535 s does not come out with the wrong sign.
    const int32 secs = v->l_i;
    if (secs > 32767)
        return 0x7fffffff;
    if (secs < -32768)
        return static_cast<s_fp>(0x80000000u);
    // The low 16 bits of the seconds go above the top 16 bits of the fraction: 1.5 becomes
    // 0x00018000. The shift is done unsigned so that negative seconds keep their bit pattern.
    return static_cast<s_fp>((static_cast<u_int32>(secs) << 16) | (v->l_uf >> 16));
}

// Turns a power-of-two exponent into 16.16 seconds: -6 gives 65536 >> 6 = 1024, or 1/64 s.
// Positive exponents count as 0 and give one second. Below -16 the result is 0, and the limit of
// 31 keeps the shift within the width of the type.
u_int32 precision_fp(int precision)
{
    int shift = -precision;
    if (shift < 0)
        shift = 0;
    if (shift > 31)
        shift = 31;
    return 65536u >> shift;
}

int clockstepmain(int argc, char *argv[])
{
    init_lib();
    // Done before the options are read, so it only changes the default; a later -4 or -6 still
    // replaces it.
    if (!ipv6_works)
        ai_fam_templ = AF_INET;
    progname = argv[0];
    syslogit = 0;

    read_options(argc, argv);

    if (debug || simple_query)
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Must follow read_options, which sets both the syslog choice and the debug level used for the
    // log mask.
    open_log();
    if (debug || verbose)
        msyslog(LOG_NOTICE, "%s", ntp_version_text("clockstep"));

    for (int i = ntp_optind; i < argc; ++i)
        addserver(argv[i]);
    if (sys_numservers == 0) {
        msyslog(LOG_ERR, "no servers can be used, exiting");
        std::exit(1);
    }

    if (sys_authenticate)
        read_keys();

    init_io();
    init_alarm();
    // A higher priority only sharpens the time stamps; without the right
    // to raise it the run goes on as it is.
    (void)setpriority(PRIO_PROCESS, 0, -12);
    // From here on input_handler queues datagrams instead of throwing them away.
    initializing = 0;

    run_loop();
    return clock_adjust();
}

// Connecting a datagram socket sends nothing; it only makes the kernel look for a route. A true
// result therefore means the address can be sent to from here, not that a server answers there.
bool is_reachable(const sockaddr_u *addr)
{
    const int s = socket(AF(addr), SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    const bool ok = connect(s, &addr->sa, SOCKLEN(addr)) == 0;
    close(s);
    return ok;
}

struct server *new_server(const sockaddr_u *addr)
{
    auto *server = static_cast<struct server *>(std::calloc(1, sizeof(struct server)));
    if (server == nullptr) {
        msyslog(LOG_ERR, "fatal out of memory (%lu bytes)",
                static_cast<u_long>(sizeof(struct server)));
        std::exit(1);
    }
    server->srcadr = *addr;
    ++sys_numservers;
    // Spreads the first requests out, one tick apart: the third record is due at tick 3. The value
    // is never zero, which would mark the record as complete.
    server->event_time = static_cast<u_long>(sys_numservers);
    // Appending at the tail keeps the records in the order they were added, and the walk by
    // pointer to pointer needs no special case for an empty list.
    struct server **tail = &sys_servers;
    while (*tail != nullptr)
        tail = &(*tail)->next_server;
    *tail = server;
    return server;
}

void addserver(const char *host)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = ai_fam_templ;
    hints.ai_socktype = SOCK_DGRAM;
    const char *service = "ntp";
    if (debug)
        std::printf("Looking for host %s and service %s\n", host, service);

    struct addrinfo *addrResult = nullptr;
    const int error = getaddrinfo(host, service, &hints, &addrResult);
    if (error != 0) {
        // A resolver that doesn't work would fail for the other names too, so the run ends; any
        // other error drops just this host.
        if (error == EAI_AGAIN || error == EAI_FAIL) {
            std::fprintf(stderr, "Exiting, name server cannot be used: %s (%d)",
                         gai_strerror(error), error);
            msyslog(LOG_ERR, "name server cannot be used: %s (%d)", gai_strerror(error), error);
            std::exit(1);
        }
        std::fprintf(stderr, "Error resolving %s: %s (%d)\n", host, gai_strerror(error), error);
        msyslog(LOG_ERR, "Can't find host %s: %s (%d)", host, gai_strerror(error), error);
        return;
    }
    if (debug) {
        sockaddr_u first;
        ZERO_SOCK(&first);
        if (addrResult->ai_addrlen <= sizeof first)
            std::memcpy(&first, addrResult->ai_addr, addrResult->ai_addrlen);
        std::fprintf(stderr, "host found : %s\n", socktohost(&first));
    }
    // Every address of the name gets its own record, so one argument can add several servers.
    for (struct addrinfo *ptr = addrResult; ptr != nullptr; ptr = ptr->ai_next) {
        INSIST(ptr->ai_addrlen <= sizeof(sockaddr_u));
        sockaddr_u addr;
        ZERO_SOCK(&addr);
        std::memcpy(&addr, ptr->ai_addr, ptr->ai_addrlen);
        // Drops addresses without a route, such as IPv6 ones on a host with IPv4 only, which would
        // otherwise be queried in vain.
        if (!is_reachable(&addr))
            continue;
        new_server(&addr);
    }
    freeaddrinfo(addrResult);
}

void server_complete(struct server *server)
{
    // Zero doubles as the mark for "already counted". Without this test a second call would raise
    // complete_servers again and end the loop while other records were still waiting.
    if (server->event_time == 0)
        return;
    server->event_time = 0;
    ++complete_servers;
}

struct server *findserver(const sockaddr_u *addr, const l_fp *org)
{
    // Replies are accepted only from the NTP port, whatever port the request was sent from.
    if (SRCPORT(addr) != NTP_PORT)
        return nullptr;

    struct server *mc_server = nullptr;
    for (struct server *server = sys_servers; server != nullptr; server = server->next_server) {
        // An exact match wins over any multicast record, even one found earlier in the list.
        if (same_address(addr, &server->srcadr))
            return server;
        if (SAME_AF(addr, &server->srcadr) && is_multicast(&server->srcadr))
            mc_server = server;
    }
    if (mc_server == nullptr)
        return nullptr;

    // A responder to a multicast query counts only when it answers the
    // query's last request: anyone else could otherwise add records, and
    // keep the run going, at will. The count of such records is bounded.
    if (org == nullptr || org->l_ui != mc_server->xmt.l_ui || org->l_uf != mc_server->xmt.l_uf)
        return nullptr;
    if (mcast_responders >= MAX_MCAST_RESPONDERS)
        return nullptr;
    ++mcast_responders;
    server_complete(mc_server);
    struct server *responder = new_server(addr);
    transmit(responder);
    // The reply that revealed the responder is not used as a sample: the new record gets a request
    // of its own, and later replies find it by address.
    return nullptr;
}

void init_io(void)
{
    // One buffer for each server and two to spare; this is why the server list has to be complete
    // before the call.
    init_recvbuff(sys_numservers + 2);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // With no host name given, AI_PASSIVE yields the wildcard address of each family, ready for
    // bind.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = ai_fam_templ;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(nullptr, "ntp", &hints, &res) != 0) {
        msyslog(LOG_ERR, "getaddrinfo() failed: %m");
        std::exit(1);
    }

    for (struct addrinfo *ai = res; ai != nullptr && nbsock < MAX_AF; ai = ai->ai_next) {
        const int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0) {
            // A family the kernel lacks is skipped and the remaining ones are still tried; other
            // failures end the run.
            if (errno == EAFNOSUPPORT || errno == EPFNOSUPPORT || errno == EPROTONOSUPPORT)
                continue;
            msyslog(LOG_ERR, "socket() failed: %m");
            std::exit(1);
        }
        fd[nbsock] = s;
        fd_family[nbsock] = ai->ai_family;
        const int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            msyslog(LOG_ERR, "setsockopt() SO_REUSEADDR failed: %m");
            std::exit(1);
        }
        // Keeps the IPv6 wildcard socket from also claiming IPv4, so that both sockets can be
        // bound to the same port.
        if (ai->ai_family == AF_INET6 &&
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
            msyslog(LOG_ERR, "setsockopt() IPV6_V6ONLY failed: %m");
            std::exit(1);
        }
        // Left unbound, a socket gets a free port from the kernel with its first send, so debug
        // and query runs need no privilege and don't clash with a running NTP daemon.
        if (!debug && !simple_query && !unpriv_port) {
            if (bind(s, ai->ai_addr, ai->ai_addrlen) < 0) {
                if (errno == EADDRINUSE)
                    msyslog(LOG_ERR, "the NTP socket is in use, exiting");
                else
                    msyslog(LOG_ERR, "bind() fails: %m");
                std::exit(1);
            }
        }
        fdmask[nbsock].fd = s;
        fdmask[nbsock].events = POLLIN;
        fdmask[nbsock].revents = 0;
        // A datagram reported by poll can still be gone when it is read, for instance after a bad
        // checksum; a blocking read would then hold up the whole loop.
        const int flags = fcntl(s, F_GETFL, 0);
        if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
            msyslog(LOG_ERR, "fcntl(FNDELAY|FASYNC) fails: %m");
            std::exit(1);
        }
        ++nbsock;
    }
    freeaddrinfo(res);
}

// Does no more than change the flag, because a signal can interrupt the program anywhere and most
// library calls are not allowed in a handler.
void alarming(int) { alarm_flag = alarm_flag + 1; }

void init_alarm(void)
{
    alarm_flag = 0;
    // The monotonic clock: a step made by this very run must not stretch
    // or shorten the wait for the next request.
    struct sigevent sev;
    std::memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &sev, &clockstep_timerid) == -1) {
        // Without ticks no request would ever leave: give up at once.
        std::fprintf(stderr, "init_alarm(): timer_create (...) FAILED\n");
        std::exit(1);
    }
    // Installed before the timer is started: with the default action the first SIGALRM would end
    // the process.
    signal_no_reset(SIGALRM, alarming);
    struct itimerspec its;
    its.it_value.tv_sec = 0;
    // The first tick comes after half a period, 100 ms at five ticks a second, and the following
    // ones every 200 ms.
    its.it_value.tv_nsec = 1000000000 / (TIMER_HZ * 2);
    its.it_interval.tv_sec = 0;
    its.it_interval.tv_nsec = 1000000000 / TIMER_HZ;
    timer_settime(clockstep_timerid, 0, &its, nullptr);
}

void timer(void)
{
    ++current_time;
    // transmit() may append records (never here, but keep the walk safe).
    for (struct server *server = sys_servers; server != nullptr; server = server->next_server) {
        // Zero must be tested separately, since it is never above current_time and a completed
        // record would otherwise be sent to again on each tick.
        if (server->event_time != 0 && server->event_time <= current_time)
            transmit(server);
    }
}

void input_handler(void)
{
    for (;;) {
        // A zero time-out makes this a test without waiting; the function goes round until no
        // socket has anything left.
        const int n = poll(fdmask, static_cast<nfds_t>(nbsock), 0);
        if (n == 0)
            return;
        if (n == -1) {
            if (errno != EINTR)
                msyslog(LOG_ERR, "poll() error: %m");
            return;
        }
        int i = 0;
        // Takes the first ready socket and one datagram from it, then polls afresh, so revents is
        // never out of date.
        while (i < nbsock && !(fdmask[i].revents & (POLLIN | POLLERR | POLLHUP)))
            ++i;
        if (i == nbsock)
            return;
        const int s = fdmask[i].fd;

        l_fp ts;
        // Stamped before a buffer is fetched and the datagram is read, to keep that work out of
        // the measured time.
        get_systime(&ts);
        if (initializing) {
            char junk[kDiscardOctets];
            (void)recv(s, junk, sizeof junk, 0);
            continue;
        }
        recvbuf_t *rb = get_free_recv_buffer();
        if (rb == nullptr) {
            // The pool is short (the answers to a multicast query come in
            // a burst): leave the rest queued on the socket. The main loop
            // grows the pool as it takes the buffers filled so far, and the
            // next poll reads on.
            return;
        }
        socklen_t fromlen = sizeof rb->recv_srcadr;
        const ssize_t got = recvfrom(s, rb->recv_space.X_recv_octets, sizeof rb->recv_space, 0,
                                     &rb->recv_srcadr.sa, &fromlen);
        if (got < 0) {
            // The buffer was already taken from the pool, so a failed read has to hand it back or
            // the pool would shrink.
            freerecvbuf(rb);
            continue;
        }
        rb->recv_length = static_cast<int>(got);
        rb->fd = s;
        rb->recv_time = ts;
        add_full_recv_buffer(rb);
    }
}

void sendpkt(const sockaddr_u *dest, const pkt *p, int len)
{
    int sock = -1;
    // Uses the first socket of the destination's family; there is none if the kernel lacks that
    // family or the -4 or -6 option excluded it.
    for (int i = 0; i < nbsock; ++i) {
        if (fd_family[i] == AF(dest)) {
            sock = fd[i];
            break;
        }
    }
    if (sock < 0) {
        msyslog(LOG_ERR, "cannot find family compatible socket to send ntp packet");
        std::exit(1);
    }
    if (sendto(sock, pkt_octets(p), static_cast<size_t>(len), 0, &dest->sa, SOCKLEN(dest)) < 0) {
        // A full queue is a passing condition on a nonblocking socket: the datagram is dropped
        // without a message.
        if (errno != EWOULDBLOCK && errno != ENOBUFS)
            msyslog(LOG_ERR, "sendto(%s): %m", socktohost(dest));
    }
}
