// The private-request server's sends, caught instead of sent (see
// request_support.h).
#include "request_support.h"

extern "C" void __wrap__Z7sendpktP10sockaddr_uP9interfaceiP3pkti(sockaddr_u *dest, endpt *ep,
                                                                  int, struct pkt *p, int len)
{
    const auto *o = reinterpret_cast<const uint8_t *>(p);
    reqtest::sent().push_back(reqtest::Sent{*dest, ep, ep ? std::string(ep->name) : std::string(),
                                            std::vector<uint8_t>(o, o + len)});
}
