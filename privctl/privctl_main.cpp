// privctl's entry.
#include "ntp_keys.h"
#include "privctl.h"

// Key lifetimes count in it; privctl keeps its keys for the whole run.
u_long current_time = 0;

int main(int argc, char **argv)
{
    return privctl::privctlmain(argc, argv);
}
