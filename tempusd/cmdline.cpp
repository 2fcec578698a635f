// The daemon's command line applied: the parsed options become settings of
// the protocol engine, the clock discipline, the key store, the daemon's
// files and the start-up state. Runs at the beginning of getconfig, after
// every subsystem has been initialised.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isc/net.h"
#include "ntp.h"
#include "ntp_config.h"
#include "ntp_control_server.h"
#include "ntp_keys.h"
#include "ntp_libopts.h"
#include "ntp_loopfilter.h"
#include "ntp_loopfilter_codes.h"
#include "ntp_malloc.h"
#include "ntp_proto.h"
#include "ntp_proto_codes.h"
#include "ntp_syslog.h"
#include "ntp_timer.h"
#include "ntp_util.h"
#include "tempusd.h"
#include "tempusd-opts.h"

namespace {

// Turns the parsed command-line options into settings, either through another module's call such
// as proto_config, stats_config or loop_config, or by assigning a global directly. getCmdOpts
// drives the helpers above it and settles the address families first, since that step can end the
// program. A broadcast delay or trusted key that does not decode is logged and skipped, while a
// negative interface interval is remembered and leads to the usage text only after the other
// options have been applied.
constexpr int kUsageStatus = 2;
constexpr u_short kVarReadWrite = 0x01 | 0x02;  // readable and writable
constexpr u_short kVarDefault = 0x20;           // in the default listing
constexpr keyid_t kMaxSymmetricKey = 65535;
constexpr double kSlewStepThreshold = 600.0;

// When both families work, -4 switches IPv6 off and is tested before -6, so it wins if both are
// given. With one working family, a request for the missing one only logs a warning and the
// working one stays in use.
void address_families()
{
    if (ipv4_works && ipv6_works) {
        if (HAVE_OPT(IPV4))
            ipv6_works = 0;
        else if (HAVE_OPT(IPV6))
            ipv4_works = 0;
    } else if (!ipv4_works && !ipv6_works) {
        msyslog(LOG_ERR, "Neither IPv4 nor IPv6 networking detected, fatal.");
        std::exit(1);
    } else if (HAVE_OPT(IPV4) && !ipv4_works) {
        msyslog(LOG_WARNING, "-4/--ipv4 ignored, IPv4 networking not found.");
    } else if (HAVE_OPT(IPV6) && !ipv6_works) {
        msyslog(LOG_WARNING, "-6/--ipv6 ignored, IPv6 networking not found.");
    }
}

// A key number in decimal; only 1 to 65535 name symmetric keys.
bool trusted_key_number(const char *text, keyid_t *id)
{
    // strtoul accepts a minus sign and wraps the number round to a large unsigned one, so a
    // leading minus is refused before conversion.
    if (text[0] == '-' || text[0] == '\0')
        return false;
    char *end = nullptr;
    // A successful strtoul leaves errno as it was, so an older error would make a good number look
    // bad.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "12x" fails because end stops at the x, "0" is below the range and "65536" is one above it.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxSymmetricKey)
        return false;
    *id = static_cast<keyid_t>(value);
    return true;
}

// Each entry is judged alone: a bad one is logged and the rest are still trusted.
void trusted_keys()
{
    if (!HAVE_OPT(TRUSTEDKEY))
        return;
    const int count = STACKCT_OPT(TRUSTEDKEY);
    const char **keys = STACKLST_OPT(TRUSTEDKEY);
    for (int i = 0; i < count; ++i) {
        keyid_t id = 0;
        if (trusted_key_number(keys[i], &id))
            authtrust(id, 1);
        else
            msyslog(LOG_ERR, "command line trusted key %s is invalid", keys[i]);
    }
}

// For "ntp:staff" the copy is cut at the colon, leaving user as "ntp" and group as "staff".
// Without a colon, group keeps its earlier value.
void run_as_user()
{
    droproot = 1;
    std::free(user);
    user = estrdup(OPT_ARG(USER));
    // The last colon splits off the group.
    char *colon = std::strrchr(user, ':');
    if (colon != nullptr) {
        *colon = '\0';
        std::free(group);
        group = estrdup(colon + 1);
    }
}

void user_variables(const char **vars, int count, u_short flags)
{
    // The length passed includes the terminating zero, so "a=1" is handed over as 4.
    for (int i = 0; i < count; ++i)
        set_sys_var(vars[i], std::strlen(vars[i]) + 1, flags);
}

}  // namespace

void getCmdOpts(int argc, char *argv[])
{
    int errflg = 0;

    address_families();
    if (HAVE_OPT(AUTHREQ))
        proto_config(PROTOOPT_AUTH, 1, 0., nullptr);
    else if (HAVE_OPT(AUTHNOREQ))
        proto_config(PROTOOPT_AUTH, 0, 0., nullptr);
    if (HAVE_OPT(BCASTSYNC))
        proto_config(PROTOOPT_BCLIENT, 1, 0., nullptr);
    if (HAVE_OPT(CONFIGFILE))
        config_file = OPT_ARG(CONFIGFILE);
    if (HAVE_OPT(DRIFTFILE))
        stats_config(STATS_FREQ_FILE, OPT_ARG(DRIFTFILE));
    if (HAVE_OPT(PANICGATE))
        allow_panic = 1;
    if (HAVE_OPT(JAILDIR)) {
        droproot = 1;
        // The old string is freed before being replaced, so chrootdir must hold a heap copy or
        // null, not the option's own text.
        std::free(chrootdir);
        chrootdir = estrdup(OPT_ARG(JAILDIR));
    }
    if (HAVE_OPT(KEYFILE))
        getauthkeys(OPT_ARG(KEYFILE));
    if (HAVE_OPT(PIDFILE))
        stats_config(STATS_PID_FILE, OPT_ARG(PIDFILE));
    if (HAVE_OPT(QUIT))
        mode_clockstep = 1;
    if (HAVE_OPT(PROPAGATIONDELAY)) {
        const char *text = OPT_ARG(PROPAGATIONDELAY);
        double delay = 0.;
        if (std::sscanf(text, "%lf", &delay) == 1)
            proto_config(PROTOOPT_BDELAY, 0, delay, nullptr);
        else
            msyslog(LOG_ERR, "command line broadcast delay value %s undecodable", text);
    }
    if (HAVE_OPT(STATSDIR))
        stats_config(STATS_STATSDIR, OPT_ARG(STATSDIR));
    trusted_keys();
    if (HAVE_OPT(USER))
        run_as_user();
    if (HAVE_OPT(VAR))
        user_variables(STACKLST_OPT(VAR), STACKCT_OPT(VAR), kVarReadWrite);
    if (HAVE_OPT(DVAR))
        user_variables(STACKLST_OPT(DVAR), STACKCT_OPT(DVAR), kVarReadWrite | kVarDefault);
    if (HAVE_OPT(SLEW))
        loop_config(DISC_STEP_THRESHOLD, kSlewStepThreshold);
    if (HAVE_OPT(UPDATEINTERVAL)) {
        const long val = OPT_VALUE_UPDATEINTERVAL;
        if (val < 0) {
            std::fprintf(stderr,
                         "command line interface update interval %ld must not be negative\n", val);
            msyslog(LOG_ERR, "command line interface update interval %ld must not be negative",
                    val);
            errflg++;
        } else {
            interface_interval = static_cast<int>(val);
        }
    }
    if (argc > 0) {
        // The array is kept by pointer, not copied, so it must outlive this call. Its first entry
        // already counts as a server, not as the program name.
        cmdline_server_count = argc;
        cmdline_servers = argv;
    }
    // optionUsage prints the help and ends the program with the given status.
    if (errflg)
        optionUsage(&tempusdOptions, kUsageStatus);
}
