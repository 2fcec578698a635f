// The query program's entry.
#include "ntp_keys.h"
#include "peerquery.h"

// Key lifetimes count in it; peerquery keeps no clock of its own.
u_long current_time;

int main(int argc, char *argv[])
{
    return peerquerymain(argc, argv);
}
