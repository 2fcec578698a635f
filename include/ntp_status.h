// The vocabulary of status words and events: every code the event sink and
// the mode 6 status words carry, the tables that name them, and the lookups
// that turn codes, bit sets and whole status words into text. Texts come
// from the constant tables or from the string-buffer ring (lib_strbuf.h);
// the caller never frees them.
#ifndef NTP_STATUS_H
#define NTP_STATUS_H

#include <cstddef>

#include "ntp_types.h"

// One table row. Code tables are searched by equality and end with a row
// of code -1 whose text is the fallback label; bit-name tables hold one
// mask per row, have a fixed row count and no end row.
struct codestring {
    int code;
    const char *string;
};

// Clock source of the system status word (6 bits).
#define CTL_SST_TS_UNSPEC 0      // "sync_unspec"
#define CTL_SST_TS_PPS 1         // "sync_pps"
#define CTL_SST_TS_LF_RADIO 2    // "sync_lf_radio"
#define CTL_SST_TS_HF_RADIO 3    // "sync_hf_radio"
#define CTL_SST_TS_UHF_RADIO 4   // "sync_uhf_radio"
#define CTL_SST_TS_LOCAL 5       // "sync_local"
#define CTL_SST_TS_NTP 6         // "sync_ntp"
#define CTL_SST_TS_OTHER 7       // "sync_other"
#define CTL_SST_TS_WRISTWATCH 8  // "sync_wristwatch"
#define CTL_SST_TS_TELEPHONE 9   // "sync_telephone"

// Selection state of an association (low three bits of its status byte).
#define CTL_PST_SEL_REJECT 0     // "sel_reject"
#define CTL_PST_SEL_FALSETICK 1  // "sel_falsetick"
#define CTL_PST_SEL_EXCESS 2     // "sel_excess"
#define CTL_PST_SEL_OUTLYER 3    // "sel_outlyer"
#define CTL_PST_SEL_CANDIDATE 4  // "sel_candidate"
#define CTL_PST_SEL_BACKUP 5     // "sel_backup"
#define CTL_PST_SEL_SYSPEER 6    // "sel_sys.peer"
#define CTL_PST_SEL_PPS 7        // "sel_pps.peer"

// Named bits of an association's status byte.
#define CTL_PST_CONFIG 0x80      // "conf": configured association
#define CTL_PST_AUTHENABLE 0x40  // "authenb": has a key identifier
#define CTL_PST_AUTHENTIC 0x20   // "auth": last packet was authentic
#define CTL_PST_REACH 0x10       // "reach": reach register not empty
#define CTL_PST_BCAST 0x08       // "bcast": a broadcast or multicast cast flag

// System events, passed to the event sink unchanged.
#define EVNT_UNSPEC 0       // "unspecified"
#define EVNT_NSET 1         // "freq_not_set"
#define EVNT_FSET 2         // "freq_set"
#define EVNT_SPIK 3         // "spike_detect"
#define EVNT_FREQ 4         // "freq_mode"
#define EVNT_SYNC 5         // "clock_sync"
#define EVNT_SYSRESTART 6   // "restart"
#define EVNT_SYSFAULT 7     // "panic_stop"
#define EVNT_NOPEER 8       // "no_sys_peer"
#define EVNT_ARMED 9        // "leap_armed"
#define EVNT_DISARMED 10    // "leap_disarmed"
#define EVNT_LEAP 11        // "leap_event"
#define EVNT_CLOCKRESET 12  // "clock_step"
#define EVNT_KERN 13        // "kern"
#define EVNT_TAI 14         // "TAI"
#define EVNT_LEAPVAL 15     // "stale_leapsecond_values"

// Association events carry this bit; the table row is the code without it.
#define PEER_EVENT 0x080
#define PEVNT_MOBIL (1 | PEER_EVENT)     // "mobilize"
#define PEVNT_DEMOBIL (2 | PEER_EVENT)   // "demobilize"
#define PEVNT_UNREACH (3 | PEER_EVENT)   // "unreachable"
#define PEVNT_REACH (4 | PEER_EVENT)     // "reachable"
#define PEVNT_RESTART (5 | PEER_EVENT)   // "restart"
#define PEVNT_REPLY (6 | PEER_EVENT)     // "no_reply"
#define PEVNT_RATE (7 | PEER_EVENT)      // "rate_exceeded"
#define PEVNT_DENY (8 | PEER_EVENT)      // "access_denied"
#define PEVNT_ARMED (9 | PEER_EVENT)     // "leap_armed"
#define PEVNT_NEWPEER (10 | PEER_EVENT)  // "sys_peer"
#define PEVNT_CLOCK (11 | PEER_EVENT)    // "clock_event"
#define PEVNT_AUTH (12 | PEER_EVENT)     // "bad_auth"
#define PEVNT_POPCORN (13 | PEER_EVENT)  // "popcorn"
#define PEVNT_XLEAVE (14 | PEER_EVENT)   // "interleave_mode"
#define PEVNT_XERR (15 | PEER_EVENT)     // "interleave_error"

// Reference-clock status codes (low four bits of a clock status word).
#define CEVNT_NOMINAL 0   // "clk_unspec"
#define CEVNT_TIMEOUT 1   // "clk_no_reply"
#define CEVNT_BADREPLY 2  // "clk_bad_format"
#define CEVNT_FAULT 3     // "clk_fault"
#define CEVNT_PROP 4      // "clk_bad_signal"
#define CEVNT_BADDATE 5   // "clk_bad_date"
#define CEVNT_BADTIME 6   // "clk_bad_time"
#define CEVNT_MAX CEVNT_BADTIME

// Autokey result codes carry this bit; the table row is the code without it.
#define CRPT_EVENT 0x100
#define XEVNT_OK (0 | CRPT_EVENT)    // "success"
#define XEVNT_LEN (1 | CRPT_EVENT)   // "bad_field_format_or_length"
#define XEVNT_TSP (2 | CRPT_EVENT)   // "bad_timestamp"
#define XEVNT_FSP (3 | CRPT_EVENT)   // "bad_filestamp"
#define XEVNT_PUB (4 | CRPT_EVENT)   // "bad_or_missing_public_key"
#define XEVNT_MD (5 | CRPT_EVENT)    // "unsupported_digest_type"
#define XEVNT_KEY (6 | CRPT_EVENT)   // "unsupported_identity_type"
#define XEVNT_SGL (7 | CRPT_EVENT)   // "bad_signature_length"
#define XEVNT_SIG (8 | CRPT_EVENT)   // "signature_not_verified"
#define XEVNT_VFY (9 | CRPT_EVENT)   // "certificate_not_verified"
#define XEVNT_PER (10 | CRPT_EVENT)  // "host_certificate_expired"
#define XEVNT_CKY (11 | CRPT_EVENT)  // "bad_or_missing_cookie"
#define XEVNT_DAT (12 | CRPT_EVENT)  // "bad_or_missing_leapseconds"
#define XEVNT_CRT (13 | CRPT_EVENT)  // "bad_or_missing_certificate"
#define XEVNT_ID (14 | CRPT_EVENT)   // "bad_or_missing_group key"
#define XEVNT_ERR (15 | CRPT_EVENT)  // "protocol_error"

// Kinds of status word for statustoa.
#define TYPE_SYS 1    // system status word
#define TYPE_PEER 2   // association status word
#define TYPE_CLOCK 3  // reference-clock status word

// Row counts of the bit-name tables.
#define PEER_ST_BITS_CT 5
#define K_ST_BITS_CT 13
#define RES_MATCH_BITS_CT 3
#define RES_ACCESS_BITS_CT 12

// Code tables (end row of code -1 carries the fallback label).
extern const codestring leap_codes[];    // leap indicator
extern const codestring sync_codes[];    // clock source
extern const codestring select_codes[];  // selection state
extern const codestring sys_codes[];     // system events
extern const codestring peer_codes[];    // association events, without PEER_EVENT
extern const codestring clock_codes[];   // reference-clock status codes
extern const codestring crypto_codes[];  // Autokey results, without CRPT_EVENT

// Bit-name tables, in output order.
extern const codestring peer_st_bits[PEER_ST_BITS_CT];        // association status byte
extern const codestring k_st_bits[K_ST_BITS_CT];              // kernel clock status word
extern const codestring res_match_bits[RES_MATCH_BITS_CT];    // restriction match flags
extern const codestring res_access_bits[RES_ACCESS_BITS_CT];  // restriction access flags

// Text of code in a code table; an unknown code reads "<fallback>_<code>"
// in a ring buffer.
const char *getcode(int code, const codestring *codetab);
// "no events", "1 event" or "<n> events", in a ring buffer.
const char *getevents(int cnt);
// Names of the bits of bits that the tab_ct rows of tab name, joined by
// sep2, in a ring buffer (an explanatory text if they do not fit).
const char *decode_bitflags(int bits, const char *sep2, const codestring *tab, size_t tab_ct);
// Names of the set bits of an association status byte, ", " between them.
const char *peer_st_flags(u_char pst);
// Names of the set restriction match flags, " " between them.
const char *res_match_flags(u_short mf);
// Names of the set restriction access flags, " " between them.
const char *res_access_flags(u_short af);
// Names of the set bits of the kernel clock status word, " " between them.
const char *k_st_flags(u_int32 st);
// Text of a 16-bit status word of kind type (TYPE_SYS, TYPE_PEER,
// TYPE_CLOCK); the empty text for any other kind. One ring buffer.
char *statustoa(int type, int st);
// Name of an event code as passed to the event sink: association event,
// Autokey result or system event.
const char *eventstr(int num);
// Name of a reference-clock status code.
const char *ceventstr(int num);

#endif
