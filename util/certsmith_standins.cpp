// Stand-ins for the identity-scheme generators (IFF, GQ, MV), which are not
// built yet: each reports that and makes nothing, so that the driver goes
// on without that scheme, as it does when a generator fails.
#include "certsmith.h"

EVP_PKEY *gen_iffkey(const char *name)
{
    (void)name;
    fprintf(stderr, "Generating IFF keys is not available in this build\n");
    return nullptr;
}

EVP_PKEY *gen_gqkey(const char *name)
{
    (void)name;
    fprintf(stderr, "Generating GQ keys is not available in this build\n");
    return nullptr;
}

EVP_PKEY *gen_mvkey(const char *name, EVP_PKEY **list)
{
    (void)name;
    list[0] = nullptr;
    fprintf(stderr, "Generating MV keys is not available in this build\n");
    return nullptr;
}
