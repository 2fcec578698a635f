// Console line input: a prompt and one line at a time from standard
// input, without line editing.
#ifndef NTP_LINEEDIT_H
#define NTP_LINEEDIT_H

// Opens line input; a non-null prompt replaces any earlier one. Returns 1.
int ntp_readline_init(const char *prompt);
// Frees the prompt and closes line input.
void ntp_readline_uninit(void);
// Prompts on standard error and reads one line (at most 511 bytes, newline
// included); returns a heap copy the caller frees, with *pcount set to its
// length, or null at the end of input or when line input is not open.
char *ntp_readline(int *pcount);

#endif
