// clockprobe: a one-shot client that queries servers, prints their offsets
// and may step or slew the clock once.
#include "clockprobe.h"
#include "ntp_libopts.h"

int main(int argc, char **argv)
{
    return clockprobe_main(argc, argv, ntp_version_text("clockprobe"));
}
