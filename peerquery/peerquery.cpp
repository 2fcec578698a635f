// The query program's entry.
#include "peerquery.h"

int main(int argc, char *argv[]) { return peerquerymain(argc, argv); }
