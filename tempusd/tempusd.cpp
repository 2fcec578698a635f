// tempusd: entry point of the daemon.
#include "ntp_libopts.h"
#include "tempusd-opts.h"

int main(int argc, char **argv)
{
    // Only the command line for now: --help, --more-help and --version end
    // the process inside the option library; everything else returns here.
    ntpOptionProcess(&tempusdOptions, argc, argv);
    return 0;
}
