// The private-request server's sends, caught instead of sent (see
// request_support.h).
#include "request_support.h"
#include "seam.h"

extern "C" void TEMPUS_WRAP(sendpkt)(sockaddr_u *dest, endpt *ep, int, struct pkt *p, int len)
{
    const auto *o = reinterpret_cast<const uint8_t *>(p);
    reqtest::sent().push_back(reqtest::Sent{*dest, ep, ep ? std::string(ep->name) : std::string(),
                                            std::vector<uint8_t>(o, o + len)});
}
TEMPUS_SEAM_OF(sendpkt);
