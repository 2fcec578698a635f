// Until Autokey is built its settings are not kept and it never starts.
#include "ntp_config_neighbours.h"

namespace {
char default_keysdir[] = "/usr/local/etc";
char default_ntp_signd_socket[] = "";
} // namespace

char *keysdir = default_keysdir;
char *ntp_signd_socket = default_ntp_signd_socket;
int cryptosw = 0;

void crypto_config(int, const char *) {}
void crypto_setup(void) {}
