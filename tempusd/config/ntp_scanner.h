// The configuration scanner: keyword table, input records and the include
// stack, and the token reader the configuration grammar pulls from.
#ifndef NTP_SCANNER_H
#define NTP_SCANNER_H

#include <cstdio>

#include "ntp_types.h"

// What the scanner takes the next lexeme for.
enum follby {
    FOLLBY_TOKEN = 0,           // looked up as usual
    FOLLBY_STRING = 1,          // a string, whatever it looks like
    FOLLBY_STRINGS_TO_EOC = 2,  // strings up to the end of the command
    FOLLBY_NON_ACCEPTING = 3    // inner state of the keyword table
};

typedef u_int32 scan_state;  // packed keyword-table state

// Accessors of a packed keyword-table state.
constexpr int sst_ch(scan_state s) { return static_cast<int>(s & 0xff); }
constexpr follby sst_fb(scan_state s) { return static_cast<follby>((s >> 8) & 0x3); }
constexpr int sst_match_next(scan_state s) { return static_cast<int>((s >> 10) & 0x7ff); }
constexpr int sst_other_next(scan_state s) { return static_cast<int>((s >> 21) & 0x7ff); }

constexpr int MAX_LEXEME = 1024;    // characters in one lexeme
constexpr int MAXINCLUDELEVEL = 5;  // nested include files
constexpr int LEXEME_CUT = 50;      // characters shown of an over-long item

// One open input: a file of the include stack, or the run-time text.
struct FILE_INFO {
    char *fname;  // owned: names the source in messages
    FILE *fd;     // none for run-time text
    int line_no;
    int col_no;
    int prev_line_col_no;    // columns of the line before, for pushing a newline back
    int prev_token_line_no;  // where the current lexeme began
    int prev_token_col_no;
    int err_line_no;  // set by the error reporter
    int err_col_no;
};

extern FILE_INFO *fp[MAXINCLUDELEVEL + 1];  // the include stack
extern int curr_include_level;              // index of the file read, -1 when none
extern FILE_INFO *ip_file;                  // the current input
extern int input_from_file;                 // 1: a file is read; 0: run-time text
extern int old_config_style;                // 0 inside the simulator section
extern char yytext[MAX_LEXEME + 1];         // the last lexeme

// The next token number (0 at the end of the input), its value in yylval.
int yylex(void);
// The keyword text of a token, or "(keyword not found)".
const char *keyword(int token);
// A new heap copy of text, in double quotes when it holds a blank or a
// special character and does not begin with a double quote.
char *quote_if_needed(const char *text);

// Opens a file as a new input record (line 1, column 0); none on failure.
FILE_INFO *F_OPEN(const char *path, const char *mode);
// Closes an input record's stream; frees the record when that succeeded.
int FCLOSE(FILE_INFO *stream);
// Reads one byte of a file with position tracking (bytes above 127 dropped).
int FGETC(FILE_INFO *stream);
// Pushes one byte back into a file with position tracking.
int UNGETC(int ch, FILE_INFO *stream);
// The next character of the current input, file or run-time text.
int get_next_char(void);
// Gives the last character back to the current input.
void push_back_char(int ch);

// Makes path the level-0 file of a fresh include stack and resets the
// scanner's follow class and style; 0, or -1 when it cannot be opened.
int lex_init_stack(const char *path);
// Makes the run-time text of remote_config the input, named name in
// messages, and resets the scanner as for a file.
void lex_init_remote(const char *name);
// Closes every file of the include stack and ends the run-time input.
void lex_drain_stack(void);

// The grammar's name of a token ("T_Server", "'='", "$end", "$undefined").
const char *token_name(int token);
// Reports a syntax error or refused statement at the last lexeme's start.
void yyerror(const char *msg);

#endif
