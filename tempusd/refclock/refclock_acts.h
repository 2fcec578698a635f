// The dial-up time services' code decoder, shared by the modem driver and
// its unit tests.
#ifndef REFCLOCK_ACTS_H
#define REFCLOCK_ACTS_H

// What a line of the time services is, told by its length.
enum acts_kind {
    ACTS_IGNORED,    // a length none of the services sends
    ACTS_BADFORMAT,  // a known length whose fields do not convert
    ACTS_MARK,       // a lone on-time mark "*"
    ACTS_USNO,
    ACTS_WWVB,
    ACTS_NIST,
    ACTS_PTB,
};

// The fields of one converted code; day is the day of the year (0 when
// the month or day of the month is out of range, so the sample is refused).
struct acts_code {
    int year;  // 0 when the format has none
    int day, hour, minute, second;
    long nsec;
    unsigned char leap;  // LEAP_* of the code
    char onmark;         // NIST and PTB: the code's on-time mark character
};

// Decodes one line (without its newline).
acts_kind acts_decode(const char *line, acts_code *code);

// The service's name as reference identifier text, or nullptr.
const char *acts_service_name(acts_kind kind);

#endif
