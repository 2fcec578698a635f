// clockstep: sets the system clock once from the servers named on its
// command line, then exits.
#include "clockstep.h"

int main(int argc, char *argv[]) { return clockstepmain(argc, argv); }
