// The entry into the option library shared by every program with an option
// table, its --version handler and the version text.
#ifndef NTP_LIBOPTS_H
#define NTP_LIBOPTS_H

#include <autoopts/options.h>

// "<program> <release>@<change-set>-o <build date> (<build number>)": the
// version text of the running program. It names the daemon until
// ntpOptionProcess names it after the option table being processed.
extern const char *Version;

// The version text with program in front, kept until the next call.
const char *ntp_version_text(const char *program);

// The rc file of the current directory. It is read only when it is a
// regular file (not a link) owned by the real user and writable by nobody
// else: whoever could plant or change it could preset options and queue
// commands. $HOME's own rc file is read as before.
bool ntp_rcfile_trusted(const char *rcfile);
// Readies the option library's search for rcfile: names the current
// directory in $TEMPUS_TRUSTED_RCDIR when its rc file is trusted and the
// directory is not $HOME (whose file is read already), clears it
// otherwise. Every program that reads an rc file calls it before
// ntpOptionProcess and lists "$TEMPUS_TRUSTED_RCDIR" in its homerc, never
// "."; ntpOptionProcess clears the variable when it is done.
void ntp_trust_rcdir(const char *rcfile);
inline constexpr const char *NTP_TRUSTED_RCDIR_VAR = "TEMPUS_TRUSTED_RCDIR";

extern "C" {
// Processes argv with the program's option table; returns the index of the
// first operand. The library itself ends the process for --help,
// --more-help, --version and usage errors.
int ntpOptionProcess(tOptions *pOpts, int argc, char **argv);
// The --version handler: prints Version and a newline on standard output
// and exits with status 0; an argument to --version is ignored.
void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD);
}

#endif
