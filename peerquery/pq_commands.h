// The protocol commands' handlers and the pieces of them that work on a
// reply already received: the association list, the peers billboard, the
// recently-seen list, the ordered lists and the summaries. Splitting the
// transaction from the decoding lets each display be driven with crafted
// replies.
#ifndef PQ_COMMANDS_H
#define PQ_COMMANDS_H

#include <cstddef>
#include <cstdio>

#include "peerquery.h"

// ---- handlers of the table rows in other modules ----

void peers(struct parse *, FILE *);
void lpeers(struct parse *, FILE *);
void opeers(struct parse *, FILE *);
void lopeers(struct parse *, FILE *);
void mrulist(struct parse *, FILE *);
void ifstats(struct parse *, FILE *);
void reslist(struct parse *, FILE *);
void sysinfo(struct parse *, FILE *);
void kerninfo(struct parse *, FILE *);
void sysstats(struct parse *, FILE *);
void monstats(struct parse *, FILE *);
void authinfo(struct parse *, FILE *);
void iostats(struct parse *, FILE *);
void timerstats(struct parse *, FILE *);
void pstats(struct parse *, FILE *);

// ---- associations ----

// Prints the cached association list (all of it with showall).
void printassoc(int showall, FILE *fp);
// The cache indices of both ids in ascending order: 1, or 0 after a message.
int findassidrange(associd_t assid1, associd_t assid2, int *from, int *to, FILE *fp);

// ---- run-time configuration ----

// Writes a configuration reply keeping its line ends and tabs, every other
// control character escaped.
void print_config_text(size_t length, const char *data, FILE *fp);
// The underscores and caret under a "column N syntax error" reply; nothing
// for other replies or a column out of range.
void config_caret(const char *reply, size_t rsize, const char *cmdline, FILE *fp);

// ---- peers billboard ----

enum peers_kind { PEERS_CURRENT, PEERS_OLD };
extern int maxhostlen;

// Seconds since the last packet as the "when" column counts them.
long when(const l_fp *now, const l_fp *rec, const l_fp *reftime);
// The compact interval text ("-", "%ld", "%ldm", "%ldh", "%ldd").
char *prettyinterval(char *buf, size_t cb, long diff);
// The type character of a local address.
char decodeaddrtype(const sockaddr_u *sock);
// Decodes one association's variables and prints its line; family 0 (or
// AF_UNSPEC) takes every remote.
int doprintpeers(int kind, associd_t associd, int rstatus, size_t datalen, const char *data,
                 FILE *fp, int af);

// ---- recently-seen list ----

struct mru {
    mru *hlink;  // next in the hash bucket
    struct {
        mru *b;  // towards the newest
        mru *f;  // towards the oldest
    } mlink;
    int count;
    l_fp last;
    l_fp first;
    u_char mode;
    u_char ver;
    u_short rs;
    sockaddr_u addr;
};

#define MRU_HASH_SIZE 128
#define MRU_ROW_LIMIT 256  // tempusd_row_limit at start
#define MRU_FRAGS_LIMIT 32
#define MRU_LIMIT_LIMIT 96

enum mru_sort_order {
    MRUSORT_DEF = 0,
    MRUSORT_R_DEF,
    MRUSORT_AVGINT,
    MRUSORT_R_AVGINT,
    MRUSORT_ADDR,
    MRUSORT_R_ADDR,
    MRUSORT_COUNT,
    MRUSORT_R_COUNT,
    MRUSORT_MAX
};
extern const char *const mru_sort_keywords[MRUSORT_MAX];

extern int tempusd_row_limit;
extern u_int mru_count;
extern u_int mru_dupes;
extern volatile sig_atomic_t mrulist_interrupted;
extern int mru_sort;  // the order the parameters chose

// The list of one retrieval: head's f is the newest, head's b the oldest.
extern mru mru_list;
extern mru **hash_table;

// Starts an empty list and hash table.
void mru_begin(void);
// Frees every entry and the hash table.
void mru_free(void);
// Adds the filled entry (replacing an older report of its address):
// the next zeroed entry to fill, or null when the new first time precedes
// the held entry's (message printed; the retrieval ends).
mru *add_mru(mru *add);
// Drops the newest entry (resynchronising after error 5).
void mru_toss_newest(void);

// Comparisons for the sort orders 2 to 7 (qsort style).
int qcmp_mru_avgint(const void *a, const void *b);
int qcmp_mru_r_avgint(const void *a, const void *b);
int qcmp_mru_addr(const void *a, const void *b);
int qcmp_mru_r_addr(const void *a, const void *b);
int qcmp_mru_count(const void *a, const void *b);
int qcmp_mru_r_count(const void *a, const void *b);

// The parameter text and sort order of the command's arguments.
void mru_parameters(const char *const *args, size_t nargs, char *parms, size_t size, int *order);

// The request sizing of one retrieval.
struct mru_sizing {
    int frags_mode = 1;
    int frags = MRU_FRAGS_LIMIT;
    int limit = MRU_LIMIT_LIMIT;
};
void mru_sizing_start(mru_sizing *sz);
void mru_sizing_badvalue(mru_sizing *sz);
void mru_sizing_incomplete(mru_sizing *sz);
void mru_sizing_good(mru_sizing *sz);

// The reply-item state of one retrieval, across its replies.
struct mru_reply_state {
    mru *recent = nullptr;  // entry being filled
    int have = 0;           // its fields: 1 ct, 2 last, 4 first, 8 mv, 0x10 rs, 0x20 addr
    int priors = 0;         // resume entries sent with the request
    bool list_complete = false;
    bool have_now = false;
    bool have_last_older = false;
    bool have_addr_older = false;
    l_fp now{};
    l_fp last_older{};
    char nonce[128] = {};
    int nonce_uses = 0;
};
// Takes one reply's items: 1 taken, 0 inconsistent (message printed).
int mru_take_reply(mru_reply_state *st, size_t rsize, const char *rdata);
// The request text after the nonce and size: parameters and resume pairs
// of the newest held entries; the number of pairs appended.
int mru_resume_pairs(char *req, size_t size);
// Prints the held list in the order given: 0 when the count disagrees.
int mru_display(int order, const l_fp *now, FILE *fp);

// ---- ordered lists and summaries ----

// The interface and restriction displays of a reply already received;
// 1 shown, 0 ended at an inconsistent index (message printed).
int ifstats_display(size_t dsize, const char *datap, FILE *fp);
int reslist_display(size_t dsize, const char *datap, FILE *fp);

struct vdc;
enum summary_table {
    SUM_SYSSTATS,
    SUM_SYSINFO,
    SUM_KERNINFO,
    SUM_MONSTATS,
    SUM_IOSTATS,
    SUM_TIMERSTATS,
    SUM_AUTHINFO,
    SUM_PSTATS
};
// The variable names a summary reads (its request text); *len set.
void summary_request(int table, char *buf, size_t *len);
// Prints a summary from its reply.
void summary_display(int table, associd_t associd, int decodestatus, u_short rstatus, size_t dsize,
                     const char *datap, FILE *fp);

#endif
