// Variable lists (names with optional values) that requests are made of,
// and the helpers of the variable commands.
#ifndef PQ_VARLIST_H
#define PQ_VARLIST_H

#include <cstddef>
#include <cstdio>

#include "peerquery.h"

#define MAXLIST 64  // entries of a variable list

// One entry: heap texts; the first entry without a name ends the list.
struct varlist {
    const char *name;
    char *value;
};

// The list that addvars, rmvars, clearvars and showvars work on.
extern varlist g_varlist[MAXLIST];

// The entry of that name, else the first free one, else none.
varlist *findlistvar(varlist *list, const char *name);
// Adds (or replaces) the name[=value] items of vars.
void doaddvlist(varlist *vlist, const char *vars);
// Removes the named items (a message for each name not listed).
void dormvlist(varlist *vlist, const char *vars);
// One line per entry, or "No variables on list".
void doprintvlist(varlist *vlist, FILE *fp);
// Frees every entry.
void doclearvlist(varlist *vlist);
// The request text of the list, at most *datalen octets; *datalen set.
void makequerydata(varlist *vlist, size_t *datalen, char *data);
// One transaction with the list's text.
int doquerylist(varlist *vlist, int op, associd_t associd, int auth, u_short *rstatus,
                size_t *dsize, const char **datap);
// Reads the list and prints it: 1 printed, 0 the transaction failed.
int dolist(varlist *vlist, associd_t associd, int op, int type, FILE *fp);
// The association id, or 0 after a message for 0 or a value above 65535.
associd_t checkassocid(u_long value);

#endif
