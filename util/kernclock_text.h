// The texts of kernclock's report: bit lists of the kernel clock
// discipline's mode and status words, and the names of the clock states.
#ifndef KERNCLOCK_TEXT_H
#define KERNCLOCK_TEXT_H

// Bit-name tables in the classic encoding: a first byte of 8 (octal) or
// 16 (hexadecimal), then for each named bit its number (1 = least
// significant) followed by its name.
extern const char TIMEX_MODES_BITS[];
extern const char TIMEX_STATUS_BITS[];

// "0x<hex> (NAME,NAME)" (or "0<octal> (...)") of the bits of value named
// in bits, in a static buffer of 132 characters; "sprintb buffer too
// small" when the text would not fit.
const char *sprintb(unsigned int value, const char *bits);

// The name of a kernel clock state 0..5, else "TIME-#<code>" (a static
// buffer).
const char *timex_state(int code);

#endif
