// The configuration scanner: turns the configuration file (with its
// include files) or a run-time configuration text into grammar tokens.
#include "ntp_scanner.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "ntp_config.h"
#include "ntp_malloc.h"
#include "ntp_parser.h"
#include "ntp_syslog.h"
#include "ntp_keyword.h"

FILE_INFO *fp[MAXINCLUDELEVEL + 1];
int curr_include_level = -1;
FILE_INFO *ip_file;
int input_from_file = 1;
int old_config_style = 1;
char yytext[MAX_LEXEME + 1];
REMOTE_CONFIG_INFO remote_config;

namespace {

constexpr char special_chars[] = "{}(),;|=";
constexpr int FIRST_TOKEN = 258;
constexpr int LAST_TOKEN =
    FIRST_TOKEN + static_cast<int>(sizeof(keyword_text) / sizeof(keyword_text[0])) - 1;

follby followedby = FOLLBY_TOKEN;

// The run-time input: its record, and one pushed-back character (the
// buffer itself is never stepped back, so a character that was dropped or
// never read cannot come back in its place).
FILE_INFO remote_info;
int remote_pushback = EOF;

// After the end statement closed every file, the parser still needs the
// end of that command: it gets one, then the end of the input.
bool eoc_after_end_given;

bool is_special(int ch) { return ch != 0 && std::strchr(special_chars, ch) != nullptr; }

// White space here is blank, tab, newline, vertical tab, form feed, return.
bool is_white(int ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

bool is_xdigit(int ch)
{
    return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Outside the simulator section a newline ends a command, inside it a
// semicolon does.
bool is_EOC(int ch) { return old_config_style ? ch == '\n' : ch == ';'; }

// The conversions must not depend on the process's locale.
locale_t c_locale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

bool is_integer(const char *lexeme)
{
    const char *p = lexeme;
    if (*p == '-') {
        ++p;
    }
    if (!is_digit(*p)) {
        return false;
    }
    for (const char *q = p; *q != '\0'; ++q) {
        if (!is_digit(*q)) {
            return false;
        }
    }
    // Without a sign it must also fit a signed 32-bit integer; bigger
    // digit strings are unsigned.
    if (p == lexeme) {
        static const char max_int[] = "2147483647";
        while (*p == '0' && p[1] != '\0') {
            ++p;
        }
        const size_t sig = std::strlen(p);
        if (sig > sizeof(max_int) - 1 ||
            (sig == sizeof(max_int) - 1 && std::strcmp(p, max_int) > 0)) {
            return false;
        }
    }
    return true;
}

bool is_u_int(const char *lexeme)
{
    const char *p = lexeme;
    bool hex = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        hex = true;
        p += 2;
    } else if (*p == '\0') {
        return false;
    }
    for (; *p != '\0'; ++p) {
        if (hex ? !is_xdigit(*p) : !is_digit(*p)) {
            return false;
        }
    }
    return true;
}

bool is_double(const char *lexeme)
{
    const char *p = lexeme;
    int digits = 0;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    for (; is_digit(*p); ++p) {
        ++digits;
    }
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) {
            ++digits;
        }
    }
    if (digits == 0) {
        return false;
    }
    if (*p == '\0') {
        return true;
    }
    if (*p != 'e' && *p != 'E') {
        return false;
    }
    ++p;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    while (is_digit(*p)) {
        ++p;
    }
    return *p == '\0';
}

// Reading a file an unusable item ends the daemon; for run-time text it
// ends the parse there.
int lex_fatal()
{
    if (input_from_file) {
        std::exit(1);
    }
    yylval.Integer = 0;
    return 0;
}

int keyword_lookup(const char *lexeme, follby *pfollowedby)
{
    int state = SCANNER_INIT_S;
    for (const char *p = lexeme; *p != '\0'; ++p) {
        const int ch = static_cast<unsigned char>(*p);
        while (state != 0 && sst_ch(sst[state]) != ch) {
            state = sst_other_next(sst[state]);
        }
        if (state == 0) {
            return 0;
        }
        if (p[1] == '\0') {
            if (sst_fb(sst[state]) == FOLLBY_NON_ACCEPTING) {
                return 0;
            }
            *pfollowedby = sst_fb(sst[state]);
            return state;
        }
        state = sst_match_next(sst[state]);
    }
    return 0;
}

bool all_white(const char *lexeme)
{
    for (const char *p = lexeme; *p != '\0'; ++p) {
        if (!is_white(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

int too_long(int line)
{
    yytext[LEXEME_CUT] = '\0';
    msyslog(LOG_ERR, "configuration item on line %d longer than limit of %lu, began with '%s'",
            line, static_cast<unsigned long>(LEXEME_CUT), yytext);
    return lex_fatal();
}

// Classifies a number lexeme and converts it into yylval; the token, or 0
// after an unrepresentable number (when the parse goes on at all).
int number_token(int candidate)
{
    if (candidate == T_Integer) {
        errno = 0;
        char *end = nullptr;
        const long long v = std::strtoll(yytext, &end, 10);
        if ((v == 0 && (errno == EINVAL || errno == ERANGE)) || errno == ERANGE || v < INT_MIN ||
            v > INT_MAX) {
            msyslog(LOG_ERR, "Integer cannot be represented: %s", yytext);
            return lex_fatal();
        }
        yylval.Integer = static_cast<int>(v);
        return T_Integer;
    }
    if (candidate == T_U_int) {
        const bool hex = yytext[0] == '0' && (yytext[1] == 'x' || yytext[1] == 'X');
        const char *digits = hex ? yytext + 2 : yytext;
        errno = 0;
        char *end = nullptr;
        const unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
        if (*digits == '\0' || end == digits || *end != '\0' || errno == ERANGE || v > UINT32_MAX) {
            msyslog(LOG_ERR, "U_int cannot be represented: %s", yytext);
            return lex_fatal();
        }
        yylval.U_int = static_cast<u_int>(v);
        return T_U_int;
    }
    errno = 0;
    const double d = strtod_l(yytext, nullptr, c_locale());
    if (d == 0 && errno == ERANGE) {
        msyslog(LOG_ERR, "Double too large to represent: %s", yytext);
        return lex_fatal();
    }
    yylval.Double = d;
    return T_Double;
}

void trace_token(int token)
{
    if (debug >= 4) {
        if (token == T_EOC) {
            mprintf("\t<end of command>\n");
        } else {
            mprintf("yylex: lexeme '%s' -> %s\n", yytext, token_name(token));
        }
    }
}

// Reads one lexeme (step 5 to 7 of a call); its length, or -1 when it is
// too long.
int read_lexeme(bool *instring)
{
    int i = 0;
    int ch;
    while ((ch = get_next_char()) != EOF && !is_white(ch) && !is_EOC(ch) && ch != '"' &&
           (followedby != FOLLBY_TOKEN || !is_special(ch))) {
        if (ch == '#') {
            while ((ch = get_next_char()) != EOF && ch != '\n') {}
            break;
        }
        if (i >= MAX_LEXEME) {
            yytext[i] = '\0';
            return -1;
        }
        yytext[i++] = static_cast<char>(ch);
    }
    if (ch == '"') {
        *instring = true;
        while ((ch = get_next_char()) != EOF && ch != '"' && ch != '\n') {
            if (i >= MAX_LEXEME) {
                yytext[i] = '\0';
                return -1;
            }
            yytext[i++] = static_cast<char>(ch);
        }
        // The closing quote is taken; a newline or the end closes the
        // string silently and still ends the command.
        if (ch == '"') {
            yytext[i] = '\0';
            return i;
        }
    }
    yytext[i] = '\0';
    push_back_char(ch == EOF ? '\n' : ch);
    return i;
}

}  // namespace

const char *keyword(int token)
{
    if (token < FIRST_TOKEN || token > LAST_TOKEN || keyword_text[token - FIRST_TOKEN] == nullptr) {
        return "(keyword not found)";
    }
    return keyword_text[token - FIRST_TOKEN];
}

char *quote_if_needed(const char *text)
{
    bool needed = false;
    if (text[0] != '"') {
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p == ' ' || is_special(static_cast<unsigned char>(*p))) {
                needed = true;
                break;
            }
        }
    }
    if (!needed) {
        return estrdup(text);
    }
    const size_t len = std::strlen(text);
    char *quoted = static_cast<char *>(emalloc(len + 3));
    quoted[0] = '"';
    std::memcpy(quoted + 1, text, len);
    quoted[len + 1] = '"';
    quoted[len + 2] = '\0';
    return quoted;
}

FILE_INFO *F_OPEN(const char *path, const char *mode)
{
    FILE *f = std::fopen(path, mode);
    if (f == nullptr) {
        return nullptr;
    }
    auto *info = static_cast<FILE_INFO *>(emalloc_zero(sizeof(FILE_INFO)));
    info->fname = estrdup(path);
    info->fd = f;
    info->line_no = 1;
    info->col_no = 0;
    return info;
}

int FCLOSE(FILE_INFO *stream)
{
    const int result = std::fclose(stream->fd);
    if (result == 0) {
        std::free(stream->fname);
        std::free(stream);
    }
    return result;
}

int FGETC(FILE_INFO *stream)
{
    int ch;
    do {
        ch = std::fgetc(stream->fd);
    } while (ch != EOF && ch > 127);
    if (ch != EOF) {
        ++stream->col_no;
        if (ch == '\n') {
            stream->prev_line_col_no = stream->col_no;
            ++stream->line_no;
            stream->col_no = 1;
        }
    }
    return ch;
}

int UNGETC(int ch, FILE_INFO *stream)
{
    if (ch == '\n') {
        stream->col_no = stream->prev_line_col_no;
        stream->prev_line_col_no = -1;
        --stream->line_no;
    }
    --stream->col_no;
    return std::ungetc(ch, stream->fd);
}

int get_next_char(void)
{
    if (ip_file == nullptr) {
        return EOF;
    }
    if (input_from_file) {
        return ip_file->fd != nullptr ? FGETC(ip_file) : EOF;
    }
    int ch;
    if (remote_pushback != EOF) {
        ch = remote_pushback;
        remote_pushback = EOF;
    } else {
        // Bytes above 127 are dropped as in a file; the text ends at its
        // zero byte or at the end of the buffer, whichever comes first.
        do {
            if (remote_config.pos < 0 || remote_config.pos >= CONFIG_TEXT_SIZE ||
                remote_config.buffer[remote_config.pos] == '\0') {
                return EOF;
            }
            ch = static_cast<unsigned char>(remote_config.buffer[remote_config.pos++]);
        } while (ch > 127);
    }
    ++ip_file->col_no;
    if (ch == '\n') {
        ip_file->prev_line_col_no = ip_file->col_no;
        ++ip_file->line_no;
        ip_file->col_no = 1;
    }
    return ch;
}

void push_back_char(int ch)
{
    if (ip_file == nullptr) {
        return;
    }
    if (input_from_file) {
        if (ip_file->fd != nullptr) {
            UNGETC(ch, ip_file);
        }
        return;
    }
    if (ch == '\n') {
        ip_file->col_no = ip_file->prev_line_col_no;
        ip_file->prev_line_col_no = -1;
        --ip_file->line_no;
    }
    --ip_file->col_no;
    remote_pushback = ch;
}

int lex_init_stack(const char *path)
{
    lex_drain_stack();
    FILE_INFO *info = F_OPEN(path, "r");
    if (info == nullptr) {
        return -1;
    }
    input_from_file = 1;
    fp[0] = info;
    curr_include_level = 0;
    ip_file = info;
    followedby = FOLLBY_TOKEN;
    old_config_style = 1;
    eoc_after_end_given = false;
    return 0;
}

void lex_init_remote(const char *name)
{
    lex_drain_stack();
    std::free(remote_info.fname);
    remote_info = FILE_INFO{};
    remote_info.fname = estrdup(name);
    remote_info.line_no = 1;
    remote_info.col_no = 1;
    remote_pushback = EOF;
    remote_config.pos = 0;
    input_from_file = 0;
    ip_file = &remote_info;
    followedby = FOLLBY_TOKEN;
    old_config_style = 1;
    eoc_after_end_given = false;
}

void lex_drain_stack(void)
{
    while (curr_include_level >= 0) {
        FILE_INFO *info = fp[curr_include_level];
        fp[curr_include_level] = nullptr;
        --curr_include_level;
        if (info != nullptr && FCLOSE(info) != 0) {
            // The stream is gone either way; only the record is left.
            std::free(info->fname);
            std::free(info);
        }
    }
    curr_include_level = -1;
    ip_file = input_from_file ? nullptr : &remote_info;
}

int yylex(void)
{
    int token;
    bool instring = false;
    int ch;

    for (;;) {
        // With every file closed by the end statement, only the end of its
        // command and then the end of the input remain.
        if (input_from_file && curr_include_level < 0) {
            yytext[0] = '\0';
            if (!eoc_after_end_given) {
                eoc_after_end_given = true;
                token = T_EOC;
                break;
            }
            return 0;
        }

        while ((ch = get_next_char()) != EOF && is_white(ch) && !is_EOC(ch)) {}

        if (ch == EOF) {
            yytext[0] = '\0';
            if (!input_from_file || curr_include_level <= 0) {
                return 0;
            }
            // The end of an include file ends a command, and reading goes
            // on in the file that included it.
            FILE_INFO *done = fp[curr_include_level];
            fp[curr_include_level] = nullptr;
            --curr_include_level;
            ip_file = fp[curr_include_level];
            if (FCLOSE(done) != 0) {
                std::free(done->fname);
                std::free(done);
            }
            token = T_EOC;
            break;
        }
        if (is_EOC(ch)) {
            yytext[0] = static_cast<char>(ch);
            yytext[1] = '\0';
            followedby = FOLLBY_TOKEN;
            token = T_EOC;
            break;
        }
        if (is_special(ch) && followedby == FOLLBY_TOKEN) {
            yytext[0] = static_cast<char>(ch);
            yytext[1] = '\0';
            // In "setvar name = value" the value is a string.
            if (ch == '=' && old_config_style) {
                followedby = FOLLBY_STRING;
            }
            token = ch;
            break;
        }
        push_back_char(ch);

        ip_file->prev_token_line_no = ip_file->line_no;
        ip_file->prev_token_col_no = ip_file->col_no;
        const int len = read_lexeme(&instring);
        if (len < 0) {
            return too_long(ip_file->prev_token_line_no);
        }
        if (len == 0) {
            continue;
        }

        if (followedby == FOLLBY_TOKEN && !instring) {
            follby next = FOLLBY_TOKEN;
            token = keyword_lookup(yytext, &next);
            if (token != 0) {
                followedby = next;
                // Inside the simulator section "server" is followed by "=".
                if (token == T_Server && !old_config_style) {
                    followedby = FOLLBY_TOKEN;
                }
                break;
            }
            if (is_integer(yytext)) {
                token = number_token(T_Integer);
            } else if (is_u_int(yytext)) {
                token = number_token(T_U_int);
            } else if (is_double(yytext)) {
                token = number_token(T_Double);
            } else {
                token = T_String;
            }
            if (token != T_String) {
                if (token != 0) {
                    trace_token(token);
                }
                return token;
            }
        } else {
            if (yytext[0] == '-' && yytext[1] == '4') {
                token = T_Ipv4_flag;
                break;
            }
            if (yytext[0] == '-' && yytext[1] == '6') {
                token = T_Ipv6_flag;
                break;
            }
            token = T_String;
            if (followedby == FOLLBY_STRING) {
                followedby = FOLLBY_TOKEN;
            }
        }

        // A string token; a quoted string of blanks ends the command.
        if (all_white(yytext)) {
            token = T_EOC;
            break;
        }
        yylval.String = estrdup(yytext);
        trace_token(T_String);
        return T_String;
    }

    yylval.Integer = token;
    trace_token(token);
    return token;
}
