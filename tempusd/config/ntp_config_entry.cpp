// The configuration's entry points: the start-up configuration file, the
// run-time configuration text, filing each parsed tree in the history and
// applying it, or writing it out for --saveconfigquit.
#include "ntp_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "ntp_control_server.h"
#include "ntp_findconfig.h"
#include "ntp_io.h"
#include "ntp_libopts.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "ntp_syslog.h"
#include "ntp_systime.h"
#include "tempusd.h"
#include "tempusd-opts.h"

const char *config_file = "/etc/ntp.conf";

extern int yydebug;

namespace {

constexpr u_short VAR_READONLY = 0x01;  // system variable flag: readable only

// With --saveconfigquit the named file, or none.
const char *saveconfigquit_file()
{
    return HAVE_OPT(SAVECONFIGQUIT) ? OPT_ARG(SAVECONFIGQUIT) : nullptr;
}

// Writes the history to the --saveconfigquit file and ends the process.
void save_and_quit(const char *name)
{
    // Never through a link planted where the file is to be; the text may
    // name key files and restrictions, so only its owner reads it.
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *dumpfile = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (dumpfile == nullptr) {
        const int err = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = err;
        mfprintf(stderr, "can not create save file %s, error %d %m\n", name, err);
        std::exit(err);
    }
    int dumpfailed = dump_all_config_trees(dumpfile, 0);
    // A write that fails only when the buffer goes out still fails.
    if (std::fclose(dumpfile) != 0) {
        dumpfailed |= 1;
    }
    if (dumpfailed) {
        std::fprintf(stderr, "--saveconfigquit %s error %d\n", name, dumpfailed);
    } else {
        std::fprintf(stderr, "configuration saved to %s\n", name);
    }
    std::exit(dumpfailed);
}

}  // namespace

// ---- entry points ----

void tempusd_set_tod_using(const char *which)
{
    char line[128];
    std::snprintf(line, sizeof(line), "settimeofday=\"%s\"", which);
    set_sys_var(line, std::strlen(line) + 1, VAR_READONLY);
}

void getconfig(int argc, char *argv[])
{
    std::atexit(free_all_config_trees);

    config_file = "/etc/ntp.conf";

    char line[256];
    std::snprintf(line, sizeof(line), "daemon_version=\"%s\"", Version);
    set_sys_var(line, std::strlen(line) + 1, VAR_READONLY);

    set_tod_using = tempusd_set_tod_using;

    getCmdOpts(argc, argv);

    init_syntax_tree(&cfgt);
    if (lex_init_stack(FindConfig(config_file)) != 0) {
        const int err = errno;
        msyslog(LOG_INFO, "getconfig: Couldn't open <%s>", FindConfig(config_file));
        // Asked only to write the parsed configuration, there is nothing
        // to write and nothing else to do: stop, and say it failed.
        if (saveconfigquit_file() != nullptr) {
            std::exit(err != 0 ? err : 1);
        }
        io_open_sockets();
        return;
    }

    cfgt.source.value.s = estrdup(config_file);
    yydebug = debug >= 5;
    yyparse();
    if (debug >= 1) {
        mprintf("Finished Parsing!!\n");
    }

    cfgt.source.attr = CONF_SOURCE_FILE;
    cfgt.timestamp = time(nullptr);

    save_and_apply_config_tree();

    lex_drain_stack();
}

void config_remotely(sockaddr_u *remote_addr)
{
    char origin[128];
    std::snprintf(origin, sizeof(origin), "remote config from %s", socktoa(remote_addr));
    lex_init_remote(origin);

    init_syntax_tree(&cfgt);
    yyparse();

    cfgt.source.attr = CONF_SOURCE_NTPQ;
    cfgt.timestamp = time(nullptr);
    cfgt.source.value.s = estrdup(socktoa(remote_addr));
    if (debug >= 1) {
        mprintf("Finished Parsing!!\n");
    }

    save_and_apply_config_tree();

    lex_drain_stack();
    input_from_file = 1;
    ip_file = nullptr;
}

void save_and_apply_config_tree(void)
{
    auto *ptree = static_cast<config_tree *>(emalloc(sizeof(config_tree)));
    *ptree = cfgt;
    init_syntax_tree(&cfgt);
    ptree->link = nullptr;

    config_tree **pptail = &cfg_tree_history;
    while (*pptail != nullptr) {
        pptail = &(*pptail)->link;
    }
    *pptail = ptree;

    const char *save_file = saveconfigquit_file();
    if (save_file == nullptr) {
        config_tempusd(ptree);
        return;
    }
    save_and_quit(save_file);
}
