// The Trimble TSIP driver's unit record, packet reader and calendar
// helper, shared by the driver and its unit tests.
#ifndef REFCLOCK_PALISADE_H
#define REFCLOCK_PALISADE_H

struct peer;

namespace palisade {

constexpr unsigned char DLE = 0x10;
constexpr unsigned char ETX = 0x03;
constexpr int RMAX = 128;         // identifier and up to 127 data bytes
constexpr int PRAECIS_MAX = 100;  // a Praecis text reply with its CR LF

// Receiver kinds (the server line's mode).
enum { CLK_TRIMBLE = 0, CLK_PRAECIS = 1, CLK_THUNDERBOLT = 2, CLK_ACUTIME = 3 };

// Reader states.
enum {
    TSIP_PARSED_EMPTY = 0,
    TSIP_PARSED_FULL = 1,
    TSIP_PARSED_DLE_1 = 2,
    TSIP_PARSED_DATA = 3,
    TSIP_PARSED_DLE_2 = 4
};

struct palisade_unit {
    short unit;
    int polled;        // 2 poll pending, 0 answered, -1 cancelled
    char leap_status;  // byte 19 of the last 8F-AD packet
    char rpt_status;   // reader state
    short rpt_cnt;     // data bytes after the identifier
    char rpt_buf[RMAX];
    int type;
    // A Praecis text reply is collected per unit, so that two receivers
    // never mix their replies.
    int praecis_msg;  // 1 while a text reply is awaited
    char praecis_buf[PRAECIS_MAX];
    int praecis_len;
    bool praecis_skip;           // a reply that did not fit: dropped up to its CR LF
    unsigned char praecis_last;  // the byte before, while skipping
};

// Advances the reader by one byte; true when the byte ended a packet
// (rpt_buf[0] the identifier, rpt_cnt data bytes from rpt_buf[1]).
bool tsip_step(palisade_unit *up, unsigned char c);

// Day of the year from day, month and big-endian year; -1 for a month
// outside 1 to 12.
int day_of_year(const char *dt);

// Decodes the packet held by the reader: 0 no time; 1 or 2 the clock's
// time fields hold a new time.
int TSIP_decode(struct peer *peer);

}  // namespace palisade

#endif
