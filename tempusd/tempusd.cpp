// tempusd: entry point of the daemon.
#include "tempusd-opts.h"

int main(int argc, char **argv)
{
    optionProcess(&tempusdOptions, argc, argv);
    return 0;
}
