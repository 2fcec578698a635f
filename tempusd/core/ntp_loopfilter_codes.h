// Items of loop_config, the one entry through which the command line, the
// drift file, start-up and the configuration set the clock discipline's
// parameters. The numbers are the interface; 7 and 12 are unused.
#ifndef NTP_LOOPFILTER_CODES_H
#define NTP_LOOPFILTER_CODES_H

#define DISC_DRIFT_INIT 1          // start the loop (the value is not used)
#define DISC_KERNEL_RESET 2        // accepted, does nothing
#define DISC_STEP_THRESHOLD 3      // "step": step threshold, s
#define DISC_PANIC_THRESHOLD 4     // "panic": panic threshold, s
#define DISC_DISPERSION_RATE 5     // "dispersion": dispersion growth, PPM
#define DISC_STEPOUT 6             // "stepout": stepout interval, s (at least 300)
#define DISC_ALLAN_INTERCEPT 8     // "allan": Allan intercept, log2 s
#define DISC_HUFFPUFF_WINDOW 9     // "huffpuff": huff-n'-puff window, s (at least 900)
#define DISC_INITIAL_FREQUENCY 10  // "freq": initial frequency, PPM
#define DISC_CODEC_FREQUENCY 11    // audio codec frequency correction, PPM
#define DISC_TICK 13               // "tick": the clock's tick, s

#endif
