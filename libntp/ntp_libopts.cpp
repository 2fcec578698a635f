// The option library's entry and the --version handler of every program.
#include "ntp_libopts.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The option table's program name: its full-version text up to the first
// blank. The path the program was started under is not used, so that a
// renamed binary still reports what it is.
std::string table_program(const tOptions *pOpts)
{
    if (pOpts == nullptr || pOpts->pzFullVersion == nullptr)
        return {};
    const std::string full = pOpts->pzFullVersion;
    return full.substr(0, full.find(' '));
}

}  // namespace

bool ntp_rcfile_trusted(const char *rcfile)
{
    struct stat st {};
    return rcfile != nullptr && lstat(rcfile, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void ntp_trust_rcdir(const char *rcfile)
{
    unsetenv(NTP_TRUSTED_RCDIR_VAR);
    if (!ntp_rcfile_trusted(rcfile))
        return;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        return;
    // The same directory twice would read its file twice.
    const char *home = std::getenv("HOME");
    struct stat hs {
    }, cs{};
    const bool is_home = home != nullptr && stat(home, &hs) == 0 && stat(cwd, &cs) == 0 &&
                         hs.st_dev == cs.st_dev && hs.st_ino == cs.st_ino;
    if (!is_home)
        setenv(NTP_TRUSTED_RCDIR_VAR, cwd, 1);
    std::free(cwd);
}

int ntpOptionProcess(tOptions *pOpts, int argc, char **argv)
{
    const std::string program = table_program(pOpts);
    if (!program.empty())
        Version = ntp_version_text(program.c_str());
    const int optct = optionProcess(pOpts, argc, argv);
    // A program started later does not inherit this program's trust.
    unsetenv(NTP_TRUSTED_RCDIR_VAR);
    return optct;
}

void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD)
{
    (void)pOpts;
    (void)pOD;
    // A version text that never reached its reader is not a success.
    const bool written = std::printf("%s\n", Version) >= 0;
    const bool flushed = std::fflush(stdout) == 0;
    std::exit(written && flushed ? EXIT_SUCCESS : EXIT_FAILURE);
}
