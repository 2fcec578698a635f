// The variable, association and configuration commands: the variable
// lists, the association cache that "&N" arguments index, reading and
// writing variables, run-time configuration, and the table of protocol
// commands (opcmds) with the other displays' rows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "ntp_malloc.h"
#include "ntp_status.h"
#include "pq_commands.h"
#include "pq_varlist.h"
#include "peerquery.h"

// Implements the commands that read and write server variables, list associations and send
// configuration text, and ties command names to their handlers in one table. The variable commands
// collect names and values in a list, doquerylist packs it into one request, and dolist or the
// write handlers print the answer. Two pieces of state outlast a command: g_varlist, edited by
// addvars and rmvars, and the association cache, filled by dogetassoc and read by printassoc and
// the range commands. Association id 0 stands for the system itself, yet checkassocid returns 0 to
// refuse, so handlers that allow the system test for 0 before calling it.
association *assoc_cache;
// Slots allocated, as opposed to numassoc, the slots in use. The memory is kept when the count
// drops, so a later list can reuse it.
u_int assoc_cache_slots;
// Zero means nothing is cached, and findassidrange then asks the server for the list.
int numassoc;

namespace {

constexpr u_int kFirstCacheSlots = 1016;  // 4064 octets
constexpr u_int kMoreCacheSlots = 1024;   // 4096 octets more each time

// Enlarges the cache to 1016 slots, then 2040, then 3064. ereallocz is told the old size so that
// it can zero the added part. The array may move, so a pointer into it must not be kept across
// this call.
void grow_assoc_cache()
{
    const u_int add = assoc_cache_slots == 0 ? kFirstCacheSlots : kMoreCacheSlots;
    const size_t old_octets = assoc_cache_slots * sizeof(association);
    const size_t new_octets = (assoc_cache_slots + add) * sizeof(association);
    assoc_cache = static_cast<association *>(ereallocz(assoc_cache, new_octets, old_octets, 1));
    assoc_cache_slots += add;
}

// Reads (op 2) or lists: readvar and rv.
void readvar(parse *pcmd, FILE *fp)
{
    associd_t associd = 0;
    // Without an argument, or with 0, the system is meant; that case must skip checkassocid, which
    // reports 0 as an error.
    if (pcmd->nargs > 0 && pcmd->argval[0].uval != 0) {
        associd = checkassocid(pcmd->argval[0].uval);
        if (associd == 0)
            return;
    }
    // Zeroed because a null name marks the end of a list; findlistvar would otherwise run into
    // garbage.
    varlist tmplist[MAXLIST] = {};
    // Argument 0 is the association id, so names begin at 1. With none given the list stays empty
    // and the request carries no data.
    for (size_t i = 1; i < pcmd->nargs; ++i)
        doaddvlist(tmplist, pcmd->argval[i].string);
    (void)dolist(tmplist, associd, CTL_OP_READVAR, associd == 0 ? TYPE_SYS : TYPE_PEER, fp);
    doclearvlist(tmplist);
}

// Sends one authenticated write and prints what the server returns. An id of 0 writes system
// variables; any other value must pass checkassocid.
void writevar(parse *pcmd, FILE *fp)
{
    associd_t associd = 0;
    if (pcmd->argval[0].uval != 0) {
        associd = checkassocid(pcmd->argval[0].uval);
        if (associd == 0)
            return;
    }
    varlist tmplist[MAXLIST] = {};
    doaddvlist(tmplist, pcmd->argval[1].string);
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    const int res = doquerylist(tmplist, CTL_OP_WRITEVAR, associd, 1, &rstatus, &dsize, &datap);
    // Freed before the result is tested, so none of the returns below leaks the list.
    doclearvlist(tmplist);
    if (res != 0)
        return;
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
    if (dsize == 0) {
        std::fprintf(fp, "done! (no data returned)\n");
        return;
    }
    std::fprintf(fp, "associd=%u ", associd);
    printvars(dsize, datap, rstatus, associd == 0 ? TYPE_SYS : TYPE_PEER, 0, fp);
}

}  // namespace

// Dropping the count is enough: the next fetch overwrites the slots, and the memory stays
// allocated.
void clear_assoc_cache(void) { numassoc = 0; }

// Replaces the cache with the server's list and returns 1. A failed query, an empty reply or a
// malformed length returns 0 before the count is touched, so the previous list survives.
int dogetassoc(FILE *fp)
{
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    const int res = doquery(CTL_OP_READSTAT, 0, 0, 0, nullptr, &rstatus, &dsize, &datap);
    if (res != 0)
        return 0;
    if (dsize == 0) {
        if (numhosts > 1)
            std::fprintf(fp, "server=%s ", currenthost);
        std::fprintf(fp, "No association ID's returned\n");
        return 0;
    }
    // An association takes four octets, two for the id and two for the status, so any remainder
    // means a damaged reply.
    if (dsize & 0x3) {
        if (numhosts > 1)
            std::fprintf(stderr, "server=%s ", currenthost);
        std::fprintf(stderr, "***Server returned %d octets, should be multiple of 4\n",
                     static_cast<int>(dsize));
        return 0;
    }
    numassoc = 0;
    const u_char *p = reinterpret_cast<const u_char *>(datap);
    for (; dsize > 0; dsize -= 4, p += 4) {
        if (static_cast<u_int>(numassoc) >= assoc_cache_slots)
            grow_assoc_cache();
        // Values arrive high octet first: 0x12 0x34 is 0x1234, or 4660.
        assoc_cache[numassoc].assid = ctl_get_be16(p);
        assoc_cache[numassoc].status = ctl_get_be16(p + 2);
        if (debug)
            std::fprintf(stderr, "[%u] ", assoc_cache[numassoc].assid);
        ++numassoc;
    }
    if (debug)
        std::fprintf(stderr, "\n%d associations total\n", numassoc);
    // Order by id is what lets findassidrange turn two ids into one unbroken run of indexes.
    std::sort(assoc_cache, assoc_cache + numassoc,
              [](const association &a, const association &b) { return a.assid < b.assid; });
    return 1;
}

// Returns the id, or 0 after printing an error.
associd_t checkassocid(u_long value)
{
    // The full value is tested before it is narrowed to 16 bits; 65537 would otherwise pass as
    // association 1.
    if (value == 0 || value >= 65536) {
        std::fprintf(stderr, "***Invalid association ID %lu specified\n", value);
        return 0;
    }
    return static_cast<associd_t>(value);
}

// ---- variable lists ----

varlist *findlistvar(varlist *list, const char *name)
{
    varlist *vl = list;
    for (; vl < list + MAXLIST && vl->name != nullptr; ++vl)
        if (std::strcmp(name, vl->name) == 0)
            return vl;
    return vl < list + MAXLIST ? vl : nullptr;
}

// Adds variables written as "a=1,b" or changes those already listed. The list keeps its own copies
// of names and values. If it fills up, the variables added before that point stay.
void doaddvlist(varlist *vlist, const char *vars)
{
    size_t len = std::strlen(vars);
    char *name;
    char *value;
    while (nextvar(&len, &vars, &name, &value)) {
        varlist *vl = findlistvar(vlist, name);
        if (vl == nullptr) {
            std::fprintf(stderr, "Variable list full\n");
            return;
        }
        if (vl->name == nullptr) {
            vl->name = estrdup(name);
        } else if (vl->value != nullptr) {
            // A known name loses its old value even when no new one follows, so adding "a" after
            // "a=1" leaves a without a value.
            std::free(vl->value);
            vl->value = nullptr;
        }
        if (value != nullptr)
            vl->value = estrdup(value);
    }
}

// Stops at the first null name, which the packing of the list makes its end, and leaves the list
// empty and ready for reuse.
void doclearvlist(varlist *vlist)
{
    for (varlist *vl = vlist; vl < vlist + MAXLIST && vl->name != nullptr; ++vl) {
        // The name is declared const but was allocated by estrdup in doaddvlist, so the list owns
        // it and must free it.
        std::free(const_cast<char *>(vl->name));
        vl->name = nullptr;
        std::free(vl->value);
        vl->value = nullptr;
    }
}

// *datalen is the room in data on entry and the octets written on return; no terminator is added.
// A list of a=1 and b becomes "a=1,b", 5 octets. The first variable that does not fit ends the
// text, so that one and those after it are left out.
void makequerydata(varlist *vlist, size_t *datalen, char *data)
{
    char *cp = data;
    char *const cpend = data + *datalen;
    for (varlist *vl = vlist; vl < vlist + MAXLIST && vl->name != nullptr; ++vl) {
        const size_t namelen = std::strlen(vl->name);
        const size_t valuelen = vl->value == nullptr ? 0 : std::strlen(vl->value);
        const size_t totallen = namelen + (vl->value == nullptr ? 0 : valuelen + 1);
        // The extra octet is the comma, needed from the second variable on. Testing the whole item
        // first means no variable is sent cut in half.
        if (cp + totallen + (cp != data ? 1 : 0) > cpend)
            break;
        if (cp != data)
            *cp++ = ',';
        std::memcpy(cp, vl->name, namelen);
        cp += namelen;
        if (vl->value != nullptr) {
            *cp++ = '=';
            std::memcpy(cp, vl->value, valuelen);
            cp += valuelen;
        }
    }
    *datalen = static_cast<size_t>(cp - data);
}

// Packs the list into a buffer of the largest request size and passes on doquery's result, 0
// meaning success. The list is only read, so a caller can use it again for another association.
int doquerylist(varlist *vlist, int op, associd_t associd, int auth, u_short *rstatus,
                size_t *dsize, const char **datap)
{
    char data[CTL_MAX_DATA_LEN];
    size_t datalen = sizeof data;
    makequerydata(vlist, &datalen, data);
    return doquery(op, associd, auth, datalen, data, rstatus, dsize, datap);
}

// Queries with the list and prints the answer. An empty answer still counts as success and returns
// 1; a failed query returns 0, which mread takes as the sign to stop.
int dolist(varlist *vlist, associd_t associd, int op, int type, FILE *fp)
{
    // When particular variables were asked for, the associd heading is left out and printvars is
    // told to be quiet, unless old_rv calls for the old form.
    const int quiet = !old_rv && vlist[0].name != nullptr;
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    const int res = doquerylist(vlist, op, associd, 0, &rstatus, &dsize, &datap);
    if (res != 0)
        return 0;
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
    if (dsize == 0) {
        if (associd == 0)
            std::fprintf(fp, "No system%s variables returned\n",
                         type == TYPE_CLOCK ? " clock" : "");
        else
            std::fprintf(fp, "No information returned for%s association %u\n",
                         type == TYPE_CLOCK ? " clock" : "", associd);
        return 1;
    }
    if (!quiet)
        std::fprintf(fp, "associd=%u ", associd);
    printvars(dsize, datap, rstatus, type, quiet, fp);
    return 1;
}

// The list that addvars, rmvars, clearvars and showvars work on. Static storage starts it zeroed
// and therefore empty, and it lasts from one command to the next.
varlist g_varlist[MAXLIST];

// Removes the named variables. A value is ignored, so "a=5" removes a whatever it holds. An
// unknown name is reported and the rest are still handled.
void dormvlist(varlist *vlist, const char *vars)
{
    size_t len = std::strlen(vars);
    char *name;
    char *value;
    while (nextvar(&len, &vars, &name, &value)) {
        varlist *vl = findlistvar(vlist, name);
        // For an unknown name findlistvar returns a free slot or null, and both must be caught
        // before anything is freed.
        if (vl == nullptr || vl->name == nullptr) {
            std::fprintf(stderr, "Variable `%s' not found\n", name);
            continue;
        }
        std::free(const_cast<char *>(vl->name));
        std::free(vl->value);
        varlist *const end = vlist + MAXLIST;
        // Closes the gap, since a null name in the middle would hide everything after it. Removing
        // a from a, b, c moves b and c down one slot.
        for (; vl + 1 < end && (vl + 1)->name != nullptr; ++vl)
            *vl = *(vl + 1);
        // After the shift this slot still holds the same pointers as the one before it, so they
        // are cleared, not freed. If nothing was shifted, they are the pointers just freed above.
        vl->name = nullptr;
        vl->value = nullptr;
    }
}

void doprintvlist(varlist *vlist, FILE *fp)
{
    if (vlist[0].name == nullptr) {
        std::fprintf(fp, "No variables on list\n");
        return;
    }
    for (varlist *vl = vlist; vl < vlist + MAXLIST && vl->name != nullptr; ++vl) {
        if (vl->value == nullptr)
            std::fprintf(fp, "%s\n", vl->name);
        else
            std::fprintf(fp, "%s=%s\n", vl->name, vl->value);
    }
}

// ---- the association list ----

namespace {

// Indexed by the low three bits of the status's high octet, so the eight names cover every index.
const char *const condition_v2[] = {"reject",    "falsetick", "excess",   "outlyer",
                                    "candidate", "backup",    "sys.peer", "pps.peer"};
// Sixteen slots, one for each value of a four-bit event code, so no range check is needed; codes
// without a name print as blanks.
const char *const last_events[] = {"",
                                   "mobilize",
                                   "demobilize",
                                   "unreachable",
                                   "reachable",
                                   "restart",
                                   "no_reply",
                                   "rate_exceeded",
                                   "access_denied",
                                   "leap_armed",
                                   "sys_peer",
                                   "clock_alarm",
                                   "",
                                   "",
                                   "",
                                   ""};

// Takes the high octet of the status word. From packet version 2 on, the low three bits pick the
// name: 0x96 & 7 is 6, "sys.peer". In version 1 just two bits select, and 0x8 and 0x4 refine the
// case where both are 0.
const char *condition_of(u_int statval)
{
    if (pktversion > 1)
        return condition_v2[statval & 0x7];
    switch (statval & 0x3) {
    case 0:
        if ((statval & 0x8) == 0)
            return "insane";
        if ((statval & 0x4) == 0)
            return "hi_disp";
        return "";
    case 1: return "sel_cand";
    case 2: return "sync_cand";
    default: return "sys_peer";
    }
}

}  // namespace

// Prints the cached list without asking the server. With showall 0, associations that are neither
// configured nor reachable are skipped, but they keep their index, so the first column can have
// gaps.
void printassoc(int showall, FILE *fp)
{
    if (numassoc == 0) {
        std::fprintf(fp, "No association ID's in list\n");
        return;
    }
    std::fprintf(fp, "\nind assid status  conf reach auth condition  last_event cnt\n");
    std::fprintf(fp, "===========================================================\n");
    for (int i = 0; i < numassoc; ++i) {
        const u_int status = assoc_cache[i].status;
        // The flags are defined for the high octet, so they are shifted up to be tested against
        // the whole status word.
        if (!showall && !(status & ((CTL_PST_CONFIG | CTL_PST_REACH) << 8)))
            continue;
        const u_int statval = status >> 8;
        const char *conf = (statval & CTL_PST_CONFIG) ? "yes" : "no";
        const char *reach;
        const char *auth;
        // For a broadcast association reach is shown as "none", and auth tells just whether
        // authentication is enabled, not whether it succeeded.
        if (statval & CTL_PST_BCAST) {
            reach = "none";
            auth = (statval & CTL_PST_AUTHENABLE) ? "yes" : "none";
        } else {
            reach = (statval & CTL_PST_REACH) ? "yes" : "no";
            if (!(statval & CTL_PST_AUTHENABLE))
                auth = "none";
            else if (statval & CTL_PST_AUTHENTIC)
                auth = "ok ";
            else
                auth = "bad";
        }
        char line[128];
        // The low octet holds the event count above the event code. Status 0x961a has event 10,
        // "sys_peer", a count of 1, and 0x96 for the condition and flags.
        std::snprintf(line, sizeof line, "%3d %5u  %04x   %3.3s  %4s  %4.4s %9.9s %11s %2lu", i + 1,
                      assoc_cache[i].assid, status, conf, reach, auth, condition_of(statval),
                      last_events[status & 0xf], static_cast<u_long>((status >> 4) & 0xf));
        size_t n = std::strlen(line);
        while (n > 0 && line[n - 1] == ' ')
            line[--n] = '\0';
        std::fprintf(fp, "%s\n", line);
    }
}

// Turns two ids, given in either order, into an inclusive range of cache indexes, fetching the
// list first if none is cached. With 10, 20 and 30 cached, the ids 30 and 10 give 0 to 2. Both ids
// must be in the cache; otherwise it returns 0 and leaves *from and *to alone.
int findassidrange(associd_t assid1, associd_t assid2, int *from, int *to, FILE *fp)
{
    if (numassoc == 0)
        (void)dogetassoc(fp);
    const associd_t ids[2] = {assid1, assid2};
    int idx[2] = {-1, -1};
    // Both ids are checked before either is looked up, so an invalid number is reported as such
    // and not as an absent association.
    for (int j = 0; j < 2; ++j) {
        if (checkassocid(ids[j]) == 0)
            return 0;
    }
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < numassoc; ++i)
            if (assoc_cache[i].assid == ids[j])
                idx[j] = i;
        if (idx[j] == -1) {
            std::fprintf(stderr, "***Association ID %u not found in list\n", ids[j]);
            return 0;
        }
    }
    *from = std::min(idx[0], idx[1]);
    *to = std::max(idx[0], idx[1]);
    return 1;
}

// ---- run-time configuration ----

void print_config_text(size_t length, const char *data, FILE *fp)
{
    // The length governs the loop because the reply need not end in a terminator.
    for (size_t i = 0; i < length; ++i) {
        const u_char c = static_cast<u_char>(data[i]);
        // The server ends its lines with CR LF: shown as one line end.
        if (c == '\r' && i + 1 < length && data[i + 1] == '\n')
            continue;
        // Printable ASCII, tab and newline go out unchanged. Other octets pass through makeascii,
        // so control codes from the server do not reach the terminal raw.
        if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n')
            std::putc(c, fp);
        else
            makeascii(1, data + i, fp);
    }
}

// For a reply of the form "column N syntax error", prints a caret under column N of the command.
// Any other reply prints nothing here.
void config_caret(const char *reply, size_t rsize, const char *cmdline, FILE *fp)
{
    static const char kSyntax[] = "column %d syntax error";
    char text[64];
    // sscanf needs a terminated string and the reply is only a counted block, so its first 63
    // octets at most are copied and closed.
    const size_t n = std::min(rsize, sizeof text - 1);
    std::memcpy(text, reply, n);
    text[n] = '\0';
    int col = -1;
    // sscanf reports 1 as soon as the number converts, whatever text follows, so a match here is
    // not yet proof of the message.
    if (std::sscanf(text, kSyntax, &col) != 1)
        return;
    // Only a reply that really carries the words, not just the number.
    char expect[64];
    std::snprintf(expect, sizeof expect, kSyntax, col);
    if (std::strncmp(text, expect, std::strlen(expect)) != 0)
        return;
    const size_t len = std::strlen(cmdline);
    // The column comes from the server and controls how many underscores are printed, so it is
    // held to the command's length, plus one for an error just past the end.
    if (col < 0 || static_cast<size_t>(col) > len + 1)
        return;
    if (interactive) {
        // The typed line is still on the screen above, so the caret must also clear the prompt and
        // the keyword: 11 + 8 = 19 places. Otherwise the command is printed first and starts at
        // the margin.
        const size_t under = std::strlen("peerquery> ") + std::strlen(":config ");
        for (size_t i = 0; i < under; ++i)
            std::putc('_', fp);
    } else {
        std::fprintf(fp, "%s\n", cmdline);
    }
    // Columns count from 1, so column 5 gets four underscores before the caret; 0 and 1 get none.
    for (int i = 0; i < col - 1; ++i)
        std::putc('_', fp);
    std::fputs("^\n", fp);
}

namespace {

// Sends the text as one authenticated request and prints the reply on standard output, ignoring
// the stream passed in, with the caret line first if there is one.
void config(parse *pcmd, FILE *)
{
    const char *cfgcmd = pcmd->argval[0].string;
    if (debug > 2)
        std::fprintf(stderr, "In Config\nKeyword = %s\nCommand = %s\n", pcmd->keyword, cfgcmd);
    u_short rstatus = 0;
    size_t rsize = 0;
    const char *rdata = nullptr;
    const int res =
        doquery(CTL_OP_CONFIGURE, 0, 1, std::strlen(cfgcmd), cfgcmd, &rstatus, &rsize, &rdata);
    if (res != 0)
        return;
    // Takes off one line end, LF before CR because LF is the last octet. The newline printed below
    // then ends the output once.
    if (rsize > 0 && rdata[rsize - 1] == '\n')
        --rsize;
    if (rsize > 0 && rdata[rsize - 1] == '\r')
        --rsize;
    config_caret(rdata, rsize, cfgcmd, stdout);
    print_config_text(rsize, rdata, stdout);
    std::putc('\n', stdout);
}

// Sends the file a line at a time, each line as its own authenticated request, and echoes the
// reply beside it. It stops at the first line that cannot be delivered; the lines before it have
// already been sent and are not taken back.
void config_from_file(parse *pcmd, FILE *)
{
    const char *fname = pcmd->argval[0].string;
    if (debug > 2)
        std::fprintf(stderr, "In Config\nKeyword = %s\nFilename = %s\n", pcmd->keyword, fname);
    FILE *cf = std::fopen(fname, "r");
    // A device or a pipe named as the file would be read for ever.
    struct stat st;
    // The check is made on the opened stream, so it concerns the very file that will be read. A
    // refused file then shares the error message of one that could not be opened.
    if (cf != nullptr && (fstat(fileno(cf), &st) != 0 || !S_ISREG(st.st_mode))) {
        std::fclose(cf);
        cf = nullptr;
    }
    if (cf == nullptr) {
        std::printf("ERROR!! Couldn't open file: %s\n", fname);
        return;
    }
    std::printf("Sending configuration file, one line at a time.\n");
    char line[512];
    int lineno = 0;
    while (std::fgets(line, sizeof line, cf) != nullptr) {
        ++lineno;
        size_t len = std::strlen(line);
        // A last line without a newline is given one, so it reaches the server like the others. At
        // 509 characters the newline goes to index 509 and the terminator to 510, inside the 512
        // octets of the buffer.
        if (len >= 1 && len <= 509 && line[len - 1] != '\n') {
            line[len++] = '\n';
            line[len] = '\0';
        }
        int res = -1;
        u_short rstatus = 0;
        size_t rsize = 0;
        const char *rdata = nullptr;
        // A line gets three tries before the transfer is abandoned; the first success ends the
        // loop.
        for (int attempt = 0; attempt < 3 && res != 0; ++attempt)
            res = doquery(CTL_OP_CONFIGURE, 0, 1, len, line, &rstatus, &rsize, &rdata);
        if (res != 0) {
            std::printf("Line No: %d query failed: %s", lineno, line);
            std::printf("Subsequent lines not sent.\n");
            std::fclose(cf);
            return;
        }
        if (rsize > 0 && rdata[rsize - 1] == '\n')
            --rsize;
        if (rsize > 0 && rdata[rsize - 1] == '\r')
            --rsize;
        std::printf("Line No: %d ", lineno);
        print_config_text(rsize, rdata, stdout);
        std::printf(": %s", line);
    }
    std::fclose(cf);
    std::printf("Done sending file\n");
}

// The file name travels as request data and nothing is opened here. The server's answer is the
// only result to show, so an empty one gets a message of its own.
void saveconfig(parse *pcmd, FILE *fp)
{
    const char *fname = pcmd->argval[0].string;
    u_short rstatus = 0;
    size_t rsize = 0;
    const char *rdata = nullptr;
    const int res =
        doquery(CTL_OP_SAVECONFIG, 0, 1, std::strlen(fname), fname, &rstatus, &rsize, &rdata);
    if (res != 0)
        return;
    if (rsize == 0)
        std::fprintf(fp, "(no response message, curiously)");
    else
        print_config_text(rsize, rdata, fp);
}

// ---- the association and variable-list commands ----

void associations(parse *, FILE *fp)
{
    // The list is printed after a successful fetch; otherwise an older cached list could pass for
    // a fresh one.
    if (dogetassoc(fp))
        printassoc(0, fp);
}

// Shows the cache as it stands, without a query, so the list may be out of date.
void passociations(parse *, FILE *fp) { printassoc(0, fp); }

void lassociations(parse *, FILE *fp)
{
    if (dogetassoc(fp))
        printassoc(1, fp);
}

void lpassociations(parse *, FILE *fp) { printassoc(1, fp); }

void addvars(parse *pcmd, FILE *) { doaddvlist(g_varlist, pcmd->argval[0].string); }

void rmvars(parse *pcmd, FILE *) { dormvlist(g_varlist, pcmd->argval[0].string); }

void clearvars(parse *, FILE *) { doclearvlist(g_varlist); }

void showvars(parse *, FILE *fp) { doprintvlist(g_varlist, fp); }

// The optional association id of a row: 1 with *associd (0 the system),
// 0 refused.
int optional_associd(parse *pcmd, associd_t *associd)
{
    *associd = 0;
    // Both forms of asking for the system succeed here with the id left at 0, before checkassocid
    // could refuse it.
    if (pcmd->nargs == 0 || pcmd->argval[0].uval == 0)
        return 1;
    *associd = checkassocid(pcmd->argval[0].uval);
    // The id is 0 for the system and also after a refusal, so callers must go by the return value,
    // not by the id.
    return *associd != 0;
}

void readlist(parse *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    (void)dolist(g_varlist, associd, CTL_OP_READVAR, associd == 0 ? TYPE_SYS : TYPE_PEER, fp);
}

// Works like writevar on a list the caller supplies, but does not free it, because writelist
// passes the lasting g_varlist.
void write_list(varlist *vlist, associd_t associd, FILE *fp)
{
    u_short rstatus = 0;
    size_t dsize = 0;
    const char *datap = nullptr;
    if (doquerylist(vlist, CTL_OP_WRITEVAR, associd, 1, &rstatus, &dsize, &datap) != 0)
        return;
    if (numhosts > 1)
        std::fprintf(fp, "server=%s ", currenthost);
    if (dsize == 0) {
        std::fprintf(fp, "done! (no data returned)\n");
        return;
    }
    std::fprintf(fp, "associd=%u ", associd);
    printvars(dsize, datap, rstatus, associd == 0 ? TYPE_SYS : TYPE_PEER, 0, fp);
}

void writelist(parse *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    write_list(g_varlist, associd, fp);
}

// Reads the same variables from each association in the range, with one query apiece in order of
// id. A failed query ends the run, and a blank line, if wanted, goes between answers but not
// before the first.
void mread(varlist *vlist, parse *pcmd, FILE *fp, bool newline_between)
{
    int from = 0;
    int to = 0;
    // A larger value is cut to 65536, which narrows to 0 and is refused by checkassocid; without
    // the cut 65537 would narrow to 1 and select a real association.
    if (!findassidrange(static_cast<associd_t>(std::min<u_long>(pcmd->argval[0].uval, 65536)),
                        static_cast<associd_t>(std::min<u_long>(pcmd->argval[1].uval, 65536)),
                        &from, &to, fp))
        return;
    for (int i = from; i <= to; ++i) {
        if (newline_between && i != from)
            std::fprintf(fp, "\n");
        if (!dolist(vlist, assoc_cache[i].assid, CTL_OP_READVAR, TYPE_PEER, fp))
            return;
    }
}

// The range arguments pass checkassocid before they are narrowed.
bool range_ids_valid(parse *pcmd)
{
    // The second id is not checked once the first has failed, so one bad range gives one message.
    return checkassocid(pcmd->argval[0].uval) != 0 && checkassocid(pcmd->argval[1].uval) != 0;
}

void mreadlist(parse *pcmd, FILE *fp)
{
    if (!range_ids_valid(pcmd))
        return;
    mread(g_varlist, pcmd, fp, true);
}

void mreadvar(parse *pcmd, FILE *fp)
{
    if (!range_ids_valid(pcmd))
        return;
    // Without names on the command line the lasting list is used; it must not be cleared here, so
    // this path returns before the temporary list comes in.
    if (pcmd->nargs < 3) {
        mread(g_varlist, pcmd, fp, false);
        return;
    }
    varlist tmplist[MAXLIST] = {};
    doaddvlist(tmplist, pcmd->argval[2].string);
    mread(tmplist, pcmd, fp, false);
    // Freed after the whole range is done, since every query in it packs the same list again.
    doclearvlist(tmplist);
}

void clocklist(parse *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    (void)dolist(g_varlist, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
}

void clockvar(parse *pcmd, FILE *fp)
{
    associd_t associd;
    if (!optional_associd(pcmd, &associd))
        return;
    varlist tmplist[MAXLIST] = {};
    // The names are optional. With none the list stays empty, and dolist then prints the associd
    // heading.
    if (pcmd->nargs > 1)
        doaddvlist(tmplist, pcmd->argval[1].string);
    (void)dolist(tmplist, associd, CTL_OP_READCLOCK, TYPE_CLOCK, fp);
    doclearvlist(tmplist);
}

}  // namespace

// Argument types for a command with one optional unsigned number. It expands to a braced list so
// that it can stand as one member of a table row; the three macros below work the same way.
#define U4                         \
    {                              \
        OPT | NTP_UINT, NO, NO, NO \
    }
#define NONE           \
    {                  \
        NO, NO, NO, NO \
    }
#define NODESC         \
    {                  \
        "", "", "", "" \
    }
// For the peer displays: one optional argument choosing the IP version.
#define IPV                          \
    {                                \
        OPT | IP_VERSION, NO, NO, NO \
    }

// Each row gives a keyword, its handler, the types and descriptions of up to four arguments, and
// the help text. Short forms such as rl and rv repeat the row of the long name with the same
// handler. The types are a contract with the handler: writevar reads its second argument without
// looking at nargs because the row does not mark it OPT, so making an argument optional means
// adding a check there. The row with a null keyword marks the end and must stay last.
const xcmd opcmds[] = {
    {"saveconfig",
     saveconfig,
     {NTP_STR, NO, NO, NO},
     {"filename", "", "", ""},
     "save tempusd configuration to file, . for current config file"},
    {"associations", associations, NONE, NODESC,
     "print list of association ID's and statuses for the server's peers"},
    {"passociations", passociations, NONE, NODESC,
     "print list of associations returned by last associations command"},
    {"lassociations", lassociations, NONE, NODESC,
     "print list of associations including all client information"},
    {"lpassociations", lpassociations, NONE, NODESC,
     "print last obtained list of associations, including client information"},
    {"addvars",
     addvars,
     {NTP_STR, NO, NO, NO},
     {"name[=value][,...]", "", "", ""},
     "add variables to the variable list or change their values"},
    {"rmvars",
     rmvars,
     {NTP_STR, NO, NO, NO},
     {"name[,...]", "", "", ""},
     "remove variables from the variable list"},
    {"clearvars", clearvars, NONE, NODESC, "remove all variables from the variable list"},
    {"showvars", showvars, NONE, NODESC, "print variables on the variable list"},
    {"readlist",
     readlist,
     U4,
     {"assocID", "", "", ""},
     "read the system or peer variables included in the variable list"},
    {"rl",
     readlist,
     U4,
     {"assocID", "", "", ""},
     "read the system or peer variables included in the variable list"},
    {"writelist",
     writelist,
     U4,
     {"assocID", "", "", ""},
     "write the system or peer variables included in the variable list"},
    {"readvar",
     readvar,
     {OPT | NTP_UINT, OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR},
     {"assocID", "varname1", "varname2", "varname3"},
     "read system or peer variables"},
    {"rv",
     readvar,
     {OPT | NTP_UINT, OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR},
     {"assocID", "varname1", "varname2", "varname3"},
     "read system or peer variables"},
    {"writevar",
     writevar,
     {NTP_UINT, NTP_STR, NO, NO},
     {"assocID", "name=value,[...]", "", ""},
     "write system or peer variables"},
    {"mreadlist",
     mreadlist,
     {NTP_UINT, NTP_UINT, NO, NO},
     {"assocIDlow", "assocIDhigh", "", ""},
     "read the peer variables in the variable list for multiple peers"},
    {"mrl",
     mreadlist,
     {NTP_UINT, NTP_UINT, NO, NO},
     {"assocIDlow", "assocIDhigh", "", ""},
     "read the peer variables in the variable list for multiple peers"},
    {"mreadvar",
     mreadvar,
     {NTP_UINT, NTP_UINT, OPT | NTP_STR, NO},
     {"assocIDlow", "assocIDhigh", "name=value[,...]", ""},
     "read peer variables from multiple peers"},
    {"mrv",
     mreadvar,
     {NTP_UINT, NTP_UINT, OPT | NTP_STR, NO},
     {"assocIDlow", "assocIDhigh", "name=value[,...]", ""},
     "read peer variables from multiple peers"},
    {"clocklist",
     clocklist,
     U4,
     {"assocID", "", "", ""},
     "read the clock variables included in the variable list"},
    {"cl",
     clocklist,
     U4,
     {"assocID", "", "", ""},
     "read the clock variables included in the variable list"},
    {"clockvar",
     clockvar,
     {OPT | NTP_UINT, OPT | NTP_STR, NO, NO},
     {"assocID", "name=value[,...]", "", ""},
     "read clock variables"},
    {"cv",
     clockvar,
     {OPT | NTP_UINT, OPT | NTP_STR, NO, NO},
     {"assocID", "name=value[,...]", "", ""},
     "read clock variables"},
    {"pstats",
     pstats,
     {NTP_UINT, NO, NO, NO},
     {"assocID", "", "", ""},
     "show statistics for a peer"},
    {"peers",
     peers,
     IPV,
     {"-4|-6", "", "", ""},
     "obtain and print a list of the server's peers [IP version]"},
    {"lpeers",
     lpeers,
     IPV,
     {"-4|-6", "", "", ""},
     "obtain and print a list of all peers and clients [IP version]"},
    {"opeers",
     opeers,
     IPV,
     {"-4|-6", "", "", ""},
     "print peer list the old way, with dstadr shown rather than refid [IP version]"},
    {"lopeers",
     lopeers,
     IPV,
     {"-4|-6", "", "", ""},
     "obtain and print a list of all peers and clients showing dstadr [IP version]"},
    {":config",
     config,
     {NTP_STR, NO, NO, NO},
     {"<configuration command line>", "", "", ""},
     "send a remote configuration command to tempusd"},
    {"config-from-file",
     config_from_file,
     {NTP_STR, NO, NO, NO},
     {"<configuration filename>", "", "", ""},
     "configure tempusd using the configuration filename"},
    {"mrulist",
     mrulist,
     {OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR},
     {"tag=value", "tag=value", "tag=value", "tag=value"},
     "display the list of most recently seen source addresses, tags mincount=... resall=0x... "
     "resany=0x..."},
    {"ifstats", ifstats, NONE, NODESC, "show statistics for each local address tempusd is using"},
    {"reslist", reslist, NONE, NODESC, "show tempusd access control list"},
    {"sysinfo", sysinfo, NONE, NODESC, "display system summary"},
    {"kerninfo", kerninfo, NONE, NODESC, "display kernel loop and PPS statistics"},
    {"sysstats", sysstats, NONE, NODESC, "display system uptime and packet counts"},
    {"monstats", monstats, NONE, NODESC, "display monitor (mrulist) counters and limits"},
    {"authinfo", authinfo, NONE, NODESC, "display symmetric authentication counters"},
    {"iostats", iostats, NONE, NODESC, "display network input and output counters"},
    {"timerstats", timerstats, NONE, NODESC, "display interval timer counters"},
    {nullptr, nullptr, NONE, NODESC, ""},
};
