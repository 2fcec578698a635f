// The run state that clockprobe's modules share: the settings taken from
// the command line, the request version, the step limit, the key list and
// the two marks that say whether a time was derived and the clock set.
#ifndef CLOCKPROBE_H
#define CLOCKPROBE_H

struct event_base;
struct key;

// What the packet checks and the clock setting need of the command line;
// the engine fills it in from the option library before the first packet.
struct clockprobe_settings {
    bool authenticate = false;  // -a: replies must authenticate
    bool step = false;          // -S: stepping allowed
    bool slew = false;          // -s: slewing allowed
};

extern clockprobe_settings probe_settings;

extern int ntpver;               // version number put into requests (-o)
extern double steplimit;         // -M in seconds: larger offsets are stepped
extern struct key *keys;         // the key list read with -k
extern struct event_base *base;  // the event loop, none outside a run
extern int time_derived;         // one reply produced an offset
extern int time_adjusted;        // the clock was stepped or slewed

// The whole run; returns the exit status.
int clockprobe_main(int argc, char **argv, const char *clockprobeVersion);

#endif
