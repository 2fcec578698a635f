// Names of neighbouring daemon modules that applying a configuration uses
// and whose owners have not declared them in a header yet. Each line goes
// once its owner declares it.
#ifndef NTP_CONFIG_NEIGHBOURS_H
#define NTP_CONFIG_NEIGHBOURS_H

#include "ntp_filegen.h"
#include "ntp_io.h"
#include "ntp_net.h"
#include "ntp_refclock.h"
#include "ntp_types.h"

// ntp_control: the key authenticated mode 6 requests must use; 0 none.
extern keyid_t ctl_auth_keyid;
// ntp_control: registers or refreshes a trap; 1 set, 0 no slot free.
int ctlsettrap(sockaddr_u *raddr, endpt *linter, int traptype, int version);
// ntp_control: clears the control-message counters.
void ctl_clr_stats(void);
// ntp_control: directory for saved configurations, ending in '/', or none.
extern char *saveconfigdir;

// ntp_request: the key authenticated mode 7 requests must use; 0 none.
extern keyid_t info_auth_keyid;
// ntp_request: clears the key statistics.
void reset_auth_stats(void);

// ntp_crypto: stores one Autokey setting (item number, text).
void crypto_config(int item, const char *text);
// ntp_crypto: starts Autokey from the stored settings.
void crypto_setup(void);
// ntp_crypto: directory of the Autokey key files.
extern char *keysdir;
// ntp_crypto: path of the signing socket.
extern char *ntp_signd_socket;
// ntp_crypto: Autokey has been started.
extern int cryptosw;

#endif
