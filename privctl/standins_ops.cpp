// Stand-ins for the statistics and configuration commands whose displays
// and requests are not built yet: they name themselves and send nothing.
// Each goes with its line in standins_neighbours.h when its command lands.
#include "privctl.h"
#include "standins_neighbours.h"

namespace privctl {

namespace {

// Shared body of the handlers below. The keyword comes from the parsed command and not from the
// function's own name, so the message repeats what the command is called there. It must be a valid
// string, since it goes straight to %s.
void not_built(const parse *pcmd)
{
    // Sent to stderr, so output collected from the command's own stream stays empty.
    std::fprintf(stderr, "***Command `%s' is not available in this version\n", pcmd->keyword);
}

} // namespace

// The stream parameter is left unnamed in all of these because nothing is written to it; it is
// kept only so the signature fits the declaration.
void memstats(parse *pcmd, FILE *) { not_built(pcmd); }
void iostats(parse *pcmd, FILE *) { not_built(pcmd); }
void timerstats(parse *pcmd, FILE *) { not_built(pcmd); }
void addpeer(parse *pcmd, FILE *) { not_built(pcmd); }
void addserver(parse *pcmd, FILE *) { not_built(pcmd); }
void addrefclock(parse *pcmd, FILE *) { not_built(pcmd); }
void broadcast(parse *pcmd, FILE *) { not_built(pcmd); }
void unconfig(parse *pcmd, FILE *) { not_built(pcmd); }
void set(parse *pcmd, FILE *) { not_built(pcmd); }
void sys_clear(parse *pcmd, FILE *) { not_built(pcmd); }
void reslist(parse *pcmd, FILE *) { not_built(pcmd); }
void new_restrict(parse *pcmd, FILE *) { not_built(pcmd); }
void unrestrict(parse *pcmd, FILE *) { not_built(pcmd); }
void delrestrict(parse *pcmd, FILE *) { not_built(pcmd); }
void monlist(parse *pcmd, FILE *) { not_built(pcmd); }
void reset(parse *pcmd, FILE *) { not_built(pcmd); }
void preset(parse *pcmd, FILE *) { not_built(pcmd); }
void readkeys(parse *pcmd, FILE *) { not_built(pcmd); }
void trustkey(parse *pcmd, FILE *) { not_built(pcmd); }
void untrustkey(parse *pcmd, FILE *) { not_built(pcmd); }
void authinfo(parse *pcmd, FILE *) { not_built(pcmd); }
void traps(parse *pcmd, FILE *) { not_built(pcmd); }
void addtrap(parse *pcmd, FILE *) { not_built(pcmd); }
void clrtrap(parse *pcmd, FILE *) { not_built(pcmd); }
void requestkey(parse *pcmd, FILE *) { not_built(pcmd); }
void controlkey(parse *pcmd, FILE *) { not_built(pcmd); }
void ctlstats(parse *pcmd, FILE *) { not_built(pcmd); }
void clockstat(parse *pcmd, FILE *) { not_built(pcmd); }
void fudge(parse *pcmd, FILE *) { not_built(pcmd); }
void clkbug(parse *pcmd, FILE *) { not_built(pcmd); }
void kerninfo(parse *pcmd, FILE *) { not_built(pcmd); }
void get_if_stats(parse *pcmd, FILE *) { not_built(pcmd); }
// As with the others, no argument is examined, so a command with wrong arguments gets the same
// message as a correct one.
void do_if_reload(parse *pcmd, FILE *) { not_built(pcmd); }

} // namespace privctl
