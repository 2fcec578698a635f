// tempusd: entry point of the daemon.
#include "ntpd.h"

int main(int argc, char **argv)
{
    return tempusdmain(argc, argv);
}
