// The command handlers still served by stand-ins (standins_ops.cpp).
#ifndef PRIVCTL_STANDINS_NEIGHBOURS_H
#define PRIVCTL_STANDINS_NEIGHBOURS_H

#include "privctl.h"

namespace privctl {

// These signatures must match the definitions in standins_ops.cpp exactly. With a different
// parameter type the compiler would accept both as separate overloads, and a call through this
// header would then fail only at link time. The shared form, a parsed command and an output stream
// with no result, lets every handler be called in the same way, whether or not it uses both.
void memstats(parse *, FILE *);
void iostats(parse *, FILE *);
void timerstats(parse *, FILE *);
void addpeer(parse *, FILE *);
void addserver(parse *, FILE *);
void addrefclock(parse *, FILE *);
void broadcast(parse *, FILE *);
void unconfig(parse *, FILE *);
void set(parse *, FILE *);
void sys_clear(parse *, FILE *);
void reslist(parse *, FILE *);
void new_restrict(parse *, FILE *);
void unrestrict(parse *, FILE *);
void delrestrict(parse *, FILE *);
void monlist(parse *, FILE *);
void reset(parse *, FILE *);
void preset(parse *, FILE *);
void readkeys(parse *, FILE *);
void trustkey(parse *, FILE *);
void untrustkey(parse *, FILE *);
void authinfo(parse *, FILE *);
void traps(parse *, FILE *);
void addtrap(parse *, FILE *);
void clrtrap(parse *, FILE *);
void requestkey(parse *, FILE *);
void controlkey(parse *, FILE *);
void ctlstats(parse *, FILE *);
void clockstat(parse *, FILE *);
void fudge(parse *, FILE *);
void clkbug(parse *, FILE *);
void kerninfo(parse *, FILE *);
void get_if_stats(parse *, FILE *);
void do_if_reload(parse *, FILE *);

} // namespace privctl

#endif
