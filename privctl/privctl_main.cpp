// privctl's entry.
#include "privctl.h"

// Passes the command line to privctlmain and returns its result as exit status.
int main(int argc, char **argv) { return privctl::privctlmain(argc, argv); }
