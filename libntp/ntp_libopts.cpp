// The option library's entry and the --version handler of every program.
#include "ntp_libopts.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The option table's program name: its full-version text up to the first
// blank. The path the program was started under is not used, so that a
// renamed binary still reports what it is.
std::string table_program(const tOptions *pOpts) {
    if (pOpts == nullptr || pOpts->pzFullVersion == nullptr)
        return {};
    const std::string full = pOpts->pzFullVersion;
    return full.substr(0, full.find(' '));
}

} // namespace

int ntpOptionProcess(tOptions *pOpts, int argc, char **argv) {
    const std::string program = table_program(pOpts);
    if (!program.empty())
        Version = ntp_version_text(program.c_str());
    return optionProcess(pOpts, argc, argv);
}

void ntpOptionPrintVersion(tOptions *pOpts, tOptDesc *pOD) {
    (void)pOpts;
    (void)pOD;
    // A version text that never reached its reader is not a success.
    const bool written = std::printf("%s\n", Version) >= 0;
    const bool flushed = std::fflush(stdout) == 0;
    std::exit(written && flushed ? EXIT_SUCCESS : EXIT_FAILURE);
}
