// The system variable update that follows clock selection.
#ifndef NTP_SYSUPDATE_H
#define NTP_SYSUPDATE_H

struct peer;

// Makes peer the system peer, sets the system variables and disciplines the clock.
void clock_update(struct peer *peer);

#endif
