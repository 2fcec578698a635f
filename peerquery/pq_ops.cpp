// The protocol commands built so far: reading and writing variables, and
// the association cache that "&N" arguments index. The table of protocol
// commands (opcmds) grows here as the other displays land.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntp_malloc.h"
#include "ntp_status.h"
#include "pq_varlist.h"
#include "peerquery.h"

association *assoc_cache;
u_int assoc_cache_slots;
int numassoc;

namespace {

constexpr u_int kFirstCacheSlots = 1016;  // 4064 octets
constexpr u_int kMoreCacheSlots = 1024;   // 4096 octets more each time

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
    if (pcmd->nargs > 0 && pcmd->argval[0].uval != 0) {
        associd = checkassocid(pcmd->argval[0].uval);
        if (associd == 0)
            return;
    }
    varlist tmplist[MAXLIST] = {};
    for (size_t i = 1; i < pcmd->nargs; ++i)
        doaddvlist(tmplist, pcmd->argval[i].string);
    (void)dolist(tmplist, associd, CTL_OP_READVAR, associd == 0 ? TYPE_SYS : TYPE_PEER, fp);
    doclearvlist(tmplist);
}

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

} // namespace

xcmd opcmds[] = {
    {"readvar", readvar, {OPT | NTP_UINT, OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR},
     {"assocID", "varname1", "varname2", "varname3"}, "read system or peer variables"},
    {"rv", readvar, {OPT | NTP_UINT, OPT | NTP_STR, OPT | NTP_STR, OPT | NTP_STR},
     {"assocID", "varname1", "varname2", "varname3"}, "read system or peer variables"},
    {"writevar", writevar, {NTP_UINT, NTP_STR, NO, NO}, {"assocID", "name=value,[...]", "", ""},
     "write system or peer variables"},
    {nullptr, nullptr, {NO, NO, NO, NO}, {"", "", "", ""}, ""},
};

void clear_assoc_cache(void)
{
    numassoc = 0;
}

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
        assoc_cache[numassoc].assid = ctl_get_be16(p);
        assoc_cache[numassoc].status = ctl_get_be16(p + 2);
        if (debug)
            std::fprintf(stderr, "[%u] ", assoc_cache[numassoc].assid);
        ++numassoc;
    }
    if (debug)
        std::fprintf(stderr, "\n%d associations total\n", numassoc);
    std::sort(assoc_cache, assoc_cache + numassoc,
              [](const association &a, const association &b) { return a.assid < b.assid; });
    return 1;
}

associd_t checkassocid(u_long value)
{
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
            std::free(vl->value);
            vl->value = nullptr;
        }
        if (value != nullptr)
            vl->value = estrdup(value);
    }
}

void doclearvlist(varlist *vlist)
{
    for (varlist *vl = vlist; vl < vlist + MAXLIST && vl->name != nullptr; ++vl) {
        std::free(const_cast<char *>(vl->name));
        vl->name = nullptr;
        std::free(vl->value);
        vl->value = nullptr;
    }
}

void makequerydata(varlist *vlist, size_t *datalen, char *data)
{
    char *cp = data;
    char *const cpend = data + *datalen;
    for (varlist *vl = vlist; vl < vlist + MAXLIST && vl->name != nullptr; ++vl) {
        const size_t namelen = std::strlen(vl->name);
        const size_t valuelen = vl->value == nullptr ? 0 : std::strlen(vl->value);
        const size_t totallen = namelen + (vl->value == nullptr ? 0 : valuelen + 1);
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

int doquerylist(varlist *vlist, int op, associd_t associd, int auth, u_short *rstatus,
                size_t *dsize, const char **datap)
{
    char data[CTL_MAX_DATA_LEN];
    size_t datalen = sizeof data;
    makequerydata(vlist, &datalen, data);
    return doquery(op, associd, auth, datalen, data, rstatus, dsize, datap);
}

int dolist(varlist *vlist, associd_t associd, int op, int type, FILE *fp)
{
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
            std::fprintf(fp, "No system%s variables returned\n", type == TYPE_CLOCK ? " clock" : "");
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
