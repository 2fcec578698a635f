// A small simulated network around the daemon's core, in simulated time.
//
// The daemon's own receive, timer, poll, filter, selection and discipline
// run against the in-process simulated clock. What the daemon sends is
// captured at sendpkt (a link-time substitute) and answered by fake
// stratum-1 servers that read true time (plus an error of their own),
// after a configurable network delay with exponential jitter and
// asymmetry; the answers come back through receive() as receive buffers
// at their simulated arrival time. The daemon's state is process-wide, so
// start() is meant to be called once per process.
#ifndef SIMNET_H
#define SIMNET_H

#include <cstdint>
#include <string>
#include <vector>

#include "simclock/simclock.h"

struct peer;

namespace simnet {

struct Server {
    std::string addr = "10.0.0.2";  // IPv4 address of the server
    double delay = 100e-6;          // base one-way network delay, s
    double jitter = 0.0;            // mean of the exponential extra delay of each way, s
    double asymmetry = 0.0;         // extra delay on the way to the server, s
    double time_error = 0.0;        // the server's clock minus true time, s
    bool prefer = false;            // configured with prefer
    bool iburst = true;             // configured with iburst
};

struct Options {
    simclock::Config clock;    // the client's clock
    bool kernel_loop = false;  // the kernel's loop instead of the daemon's own
    uint64_t seed = 1;         // of the network jitter
};

struct Event {
    int code;
    std::string detail;
};

// A fresh daemon core on a fresh simulated clock.
void start(const Options &opt);
// Configures an association with a fake server behind it; its index.
int add_server(const Server &srv);
// The association of server i.
struct peer *association(int i);
// A server that stops (or starts again) answering.
void set_answering(int i, bool on);
// Runs the daemon for this many simulated seconds: one timer tick each
// second, every answer delivered at its arrival time.
void run(double seconds);
// Like run(), calling each(second) after every tick.
template <typename F>
void run_each(double seconds, F each);
// Every event the daemon reported, oldest first.
const std::vector<Event> &events();
// Whether an event with this code (and, unless empty, this detail) was reported.
bool reported(int code, const std::string &detail = "");
// Packets sent by the daemon so far.
unsigned long packets_sent();

// One simulated second (used by run and run_each).
void tick();

template <typename F>
void run_each(double seconds, F each)
{
    const auto n = static_cast<long>(seconds);
    for (long s = 0; s < n; s++) {
        tick();
        each(s);
    }
}

}  // namespace simnet

#endif
