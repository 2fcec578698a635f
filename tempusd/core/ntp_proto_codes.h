// Item codes of proto_config, shared by the protocol engine, the
// configuration, the command line and the control servers. Codes 2, 5, 23
// and 24 are unassigned and refused like any code outside 1 to 28.
#ifndef NTP_PROTO_CODES_H
#define NTP_PROTO_CODES_H

#define PROTOOPT_BCLIENT 1          // broadcast/multicast client on or off
#define PROTOOPT_AUTH 3             // authentication required for new associations
#define PROTOOPT_BDELAY 4           // default broadcast delay, s (double value)
#define PROTOOPT_MCAST_ADD 6        // join a multicast group; client on
#define PROTOOPT_MCAST_DEL 7        // leave a multicast group
#define PROTOOPT_NTP_ENABLE 8       // clock discipline on or off
#define PROTOOPT_KERNEL_ENABLE 9    // kernel discipline instead of the daemon's own
#define PROTOOPT_MONITOR_ENABLE 10  // recently-seen list on or off (configured reason)
#define PROTOOPT_STATS_ENABLE 11    // statistics files on or off
#define PROTOOPT_PPS_ENABLE 12      // pulse-per-second discipline on or off
#define PROTOOPT_CALIBRATE 13       // reference-clock calibration on or off
#define PROTOOPT_MINCLOCK 14        // minimum survivors (double value, truncated)
#define PROTOOPT_MAXCLOCK 15        // maximum associations wanted (likewise)
#define PROTOOPT_MINSANE 16         // minimum survivors to count as synchronised
#define PROTOOPT_FLOOR 17           // lowest stratum accepted
#define PROTOOPT_CEILING 18         // strata at or above it are refused
#define PROTOOPT_COHORT 19          // answer manycast solicitors one stratum below
#define PROTOOPT_NOOP 20            // accepted, changes nothing
#define PROTOOPT_MINDISP 21         // minimum dispersion increment, s
#define PROTOOPT_MAXDIST 22         // selection threshold on root distance, s
#define PROTOOPT_BEACON 25          // manycast beacon interval, polls
#define PROTOOPT_ORPHAN 26          // orphan stratum
#define PROTOOPT_ORPHWAIT 27        // seconds after start-up before orphan mode
#define PROTOOPT_MODE7 28           // private requests answered

#endif
