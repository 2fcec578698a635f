// What the receive path handed to its neighbours, for the unit tests of
// receive and process_packet: packets sent, events reported, samples given
// to the clock filter, raw-statistics lines and the requests handed to the
// control servers. The linker's --wrap sends the daemon's calls here
// (rx_capture.cmake names the symbols).
#ifndef RX_CAPTURE_H
#define RX_CAPTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "ntp_fp.h"
#include "ntp_net.h"

struct interface;
typedef struct interface endpt;

namespace rx_capture {

struct Sent {
    sockaddr_u dest;
    endpt *ep;
    std::vector<uint8_t> bytes;
};

struct Event {
    int code;
    std::string detail;
};

struct Sample {
    double offset;
    double delay;
    double dispersion;
};

struct Raw {
    l_fp org, rec, xmt, dst;
    int leap, version, mode, stratum, poll, precision;
    double rootdelay, rootdisp;
    bool has_dst;  // the local endpoint's address was given
};

std::vector<Sent> &sent();
std::vector<Event> &events();
std::vector<Sample> &samples();
std::vector<Raw> &raws();
// "control <mask>" and "private <mod_okay>" for each hand-over.
std::vector<std::string> &handovers();
// Forgets everything recorded.
void clear();
// The values ntp_random returns from now on, in turn (empty: its own sequence).
void set_random(std::vector<long> values);

}  // namespace rx_capture

#endif
