// tempusd: entry point of the daemon.
#include "tempusd.h"

int main(int argc, char **argv) { return tempusdmain(argc, argv); }
