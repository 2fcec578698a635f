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
