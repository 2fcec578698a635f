// Autokey certificates at run time: the list of certificates held, an
// association's trail up to a trusted root, signing another host's
// certificate on request, and the choice of an association's identity
// scheme. Certificates arrive from the network: nothing received may
// displace this host's own certificate, and one that is replaced stays
// alive for as long as an association's trail still points at it.
#include "ntp_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ntp_keyfile.h"
#include "ntp_malloc.h"
#include "ntp_status.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"
#include "ntp_syslog_limit.h"

namespace {

// Holds certificates in the linked list cinfo and ties them to associations. cert_install parses a
// received one and puts it in the list, cert_hike makes a certificate the newest step of a peer's
// trail and checks that it signed the step before, and cert_sign issues a certificate of this
// lifetime from a requester's. Memory is shared between the list and the trails: CERT_INSTALLED
// stands for the list's claim and refs counts the trails, so an entry is freed when the last of
// these claims goes. crypto_ident stands apart and loads the parameters for a peer's identity
// scheme.
constexpr uint64_t CERT_LIFETIME = 31536000;  // 365 days

// Copies the octets because the offset may be unaligned for a direct load. There is no bounds
// check, so the caller must know that four octets are present at off.
u_int32 get32(const u_char *p, size_t off)
{
    u_int32 n;
    std::memcpy(&n, p + off, sizeof n);
    return ntohl(n);
}

// Takes a certificate out of cinfo; it lives on while held.
void cert_unlink(cert_info *cp)
{
    // Walking the address of each link lets the head and a middle entry be removed by the same
    // assignment.
    for (cert_info **pp = &cinfo; *pp != nullptr; pp = &(*pp)->link) {
        if (*pp == cp) {
            *pp = cp->link;
            break;
        }
    }
    cp->link = nullptr;
    cp->flags &= ~CERT_INSTALLED;
    // While a trail still holds it, the entry stays alive outside the list; cert_release then
    // frees it on the last release, as the flag is now clear.
    if (cp->refs == 0)
        cert_free(cp);
}

// Certificates not marked as received do not count towards CERT_MAX_RECEIVED.
int received_count()
{
    int n = 0;
    for (const cert_info *cp = cinfo; cp != nullptr; cp = cp->link)
        if (cp->received)
            n++;
    return n;
}

// Adding to a certificate fails only for lack of memory.
[[noreturn]] void fatal_out_of_memory()
{
    msyslog_term = 1;
    msyslog(LOG_ERR, "cert_sign: fatal out of memory");
    std::exit(1);
}

// Answers false as long as hostval carries no name.
bool names_this_host(const char *name)
{
    return hostval.ptr != nullptr &&
           std::strcmp(name, reinterpret_cast<const char *>(hostval.ptr)) == 0;
}

}  // namespace

// Each hold must be paired with one cert_release; null is accepted by both.
void cert_hold(cert_info *cp)
{
    if (cp != nullptr)
        cp->refs++;
}

void cert_release(cert_info *cp)
{
    if (cp == nullptr || cp->refs == 0)
        return;
    // At zero references the entry may still be in use: the list owns it while CERT_INSTALLED is
    // set, and cert_host is read by cert_sign and crypto_xmit without a reference.
    if (--cp->refs == 0 && !(cp->flags & CERT_INSTALLED) && cp != cert_host)
        cert_free(cp);
}

// Returns the list's entry, either the new certificate or one already held for the same subject
// and issuer, and null when it is refused. The list keeps ownership, so a caller that stores the
// pointer needs cert_hold, as cert_hike does.
cert_info *cert_install(struct exten *xp, struct peer *peer)
{
    static msyslog_limit own_site = MSYSLOG_LIMIT("cert_install own");
    static msyslog_limit full_site = MSYSLOG_LIMIT("cert_install full");
    (void)peer;
    const auto *fp = static_cast<const u_char *>(static_cast<const void *>(xp));
    const u_int32 len = get32(fp, 0) & 0xffff;
    if (len < VALUE_LEN)
        return nullptr;
    const u_int32 vallen = get32(fp, 16);
    // The sum is taken in 64 bits. In 32 bits a vallen of 0xffffffff would wrap to VALUE_LEN - 1
    // and pass the test.
    if (vallen == 0 || VALUE_LEN + static_cast<uint64_t>(vallen) > len)
        return nullptr;
    const tstamp_t fstamp = get32(fp, 12);
    cert_info *cp = cert_parse(fp + 20, static_cast<long>(vallen), fstamp);
    if (cp == nullptr)
        return nullptr;
    cp->received = true;

    // Another host's self-signed certificate in this host's name would be
    // served to others in place of the host's own.
    if (std::strcmp(cp->subject, cp->issuer) == 0 && names_this_host(cp->subject)) {
        msyslog_limited(&own_site, LOG_NOTICE, "cert_install: certificate of this host %s refused",
                        cp->subject);
        cert_free(cp);
        return nullptr;
    }

    // Subject and issuer together identify an entry. If a received one has file stamp 100, a
    // newcomer with 200 replaces it, while one with 100 is dropped and the held entry is returned.
    cert_info *held = nullptr;
    for (cert_info *xp2 = cinfo; xp2 != nullptr; xp2 = xp2->link) {
        if (std::strcmp(cp->subject, xp2->subject) == 0 &&
            std::strcmp(cp->issuer, xp2->issuer) == 0) {
            held = xp2;
            break;
        }
    }
    if (held != nullptr) {
        // One read from this host's files is never replaced from outside.
        if (held->received && ntohl(held->cert.fstamp) < ntohl(cp->cert.fstamp)) {
            // Clearing held sends the newcomer on to the insertion below. The limit needs no check
            // here, as one received entry has just left the list.
            cert_unlink(held);
            held = nullptr;
        } else {
            cert_free(cp);
            cp = held;
        }
    } else if (received_count() >= CERT_MAX_RECEIVED) {
        // Each one held is re-signed on every signature update.
        msyslog_limited(&full_site, LOG_NOTICE, "cert_install: %d certificates held, %s refused",
                        CERT_MAX_RECEIVED, cp->subject);
        cert_free(cp);
        return nullptr;
    }
    if (held == nullptr) {
        cp->link = cinfo;
        cinfo = cp;
    }
    // The flag must go with list membership, because cert_release relies on it to leave the entry
    // alone. crypto_update then stamps and signs the list, new entry included, if the clock is
    // synchronized.
    cp->flags |= CERT_INSTALLED;
    crypto_update();
    return cp;
}

// Makes yp the peer's current certificate, then checks the former one, xp, against it. Failures
// mark xp as CERT_BAD, not yp. When yp is already the current one, no reference is taken or
// dropped, so the count stays balanced.
int cert_hike(struct peer *peer, cert_info *yp)
{
    std::free(peer->issuer);
    peer->issuer = estrdup(yp->issuer);
    cert_info *xp = peer->xinfo;
    if (xp == yp)
        xp = nullptr;  // the same certificate again: nothing new to check
    else
        cert_hold(yp);
    peer->xinfo = yp;
    // Drops the trail's reference to the former certificate at whichever return is taken. It must
    // not happen earlier, since the checks below still read xp and set its flags.
    struct release_guard {
        cert_info *p;
        ~release_guard() { cert_release(p); }
    } prev{xp};

    // A self-signed certificate ends the trail. If it is not trusted, the call still returns
    // XEVNT_OK but AK_CERT is not set.
    if (std::strcmp(yp->subject, yp->issuer) == 0) {
        if (!(yp->flags & CERT_TRUSTED))
            return XEVNT_OK;
        peer->crypto |= AK_CERT;
        // The peer gets its own copy of the group key, so it does not depend on how long yp lives.
        BN_free(peer->grpkey);
        peer->grpkey = yp->grpkey != nullptr ? BN_dup(yp->grpkey) : nullptr;
        if (peer->ident == nullptr || !(peer->crypto & AK_IDENT_MASK))
            peer->crypto |= AK_VERIFIED;
    }
    if (xp == nullptr)
        return XEVNT_OK;

    // The previous certificate of the trail must be signed by this one.
    const u_char *ptr = xp->cert.ptr;
    // d2i_X509 advances the pointer it is given, hence the local ptr instead of xp->cert.ptr
    // itself.
    x509_ptr cert(d2i_X509(nullptr, &ptr, static_cast<long>(ntohl(xp->cert.vallen))));
    if (!cert) {
        ERR_clear_error();
        xp->flags |= CERT_BAD;
        return XEVNT_CRT;
    }
    if (X509_verify(cert.get(), yp->pkey) <= 0) {
        ERR_clear_error();
        xp->flags |= CERT_BAD;
        return XEVNT_VFY;
    }
    // The start of xp must lie within yp's validity: with yp valid from 100 to 200, a start of 150
    // passes and 250 gives XEVNT_PER.
    if (xp->first64 < yp->first64 || xp->first64 > yp->last64) {
        xp->flags |= CERT_BAD;
        return XEVNT_PER;
    }
    xp->flags |= CERT_SIGNED;
    return XEVNT_OK;
}

namespace {

std::string ext_text(X509_EXTENSION *ext)
{
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || X509V3_EXT_print(mem.get(), ext, 0, 0) != 1) {
        ERR_clear_error();
        return "";
    }
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied into
    // the string before mem is destroyed.
    char *data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Whether a requester's extension may go into a certificate this host
// signs: it must not make the requester a CA or a trusted root on this
// host's word.
bool carried_over(X509_EXTENSION *ext)
{
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    // Basic constraints are carried over only if they decode and their CA flag is off; ones that
    // do not decode are left out.
    if (nid == NID_basic_constraints) {
        auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_EXT_d2i(ext));
        if (bc == nullptr) {
            ERR_clear_error();
            return false;
        }
        const bool ca = bc->ca != 0;
        BASIC_CONSTRAINTS_free(bc);
        return !ca;
    }
    if (nid == NID_ext_key_usage)
        return ext_text(ext).find("Trust Root") == std::string::npos;
    return true;
}

bool set_time(ASN1_TIME *t, uint64_t ntp_seconds)
{
    // Moves from the NTP epoch of 1900 to the Unix epoch of 1970 in signed arithmetic, so that a
    // time before 1970 becomes negative instead of wrapping.
    const time_t unix_seconds = static_cast<time_t>(static_cast<int64_t>(ntp_seconds) - JAN_1970);
    return ASN1_TIME_set(t, unix_seconds) != nullptr;
}

}  // namespace

// Takes subject, public key and permitted extensions from the request; issuer name, serial number
// and validity come from this host. vp is cleared first and filled only once the certificate is
// complete, so the caller may pass it to value_free after any failure.
int cert_sign(struct exten *ep, struct value *vp)
{
    static msyslog_limit site = MSYSLOG_LIMIT("cert_sign");
    std::memset(vp, 0, sizeof *vp);
    const tstamp_t tstamp = crypto_time();
    if (tstamp == 0)
        return XEVNT_TSP;
    if (cert_host == nullptr || sign_pkey == nullptr || sys_hostname == nullptr)
        return XEVNT_CRT;
    const auto *fp = static_cast<const u_char *>(static_cast<const void *>(ep));
    const u_int32 len = get32(fp, 0) & 0xffff;
    // A field too short to hold the length word counts as vallen 0 and ends in XEVNT_LEN.
    const u_int32 vallen = len >= VALUE_LEN ? get32(fp, 16) : 0;
    if (vallen == 0 || VALUE_LEN + static_cast<uint64_t>(vallen) > len)
        return XEVNT_LEN;
    const u_char *ptr = fp + 20;
    x509_ptr req(d2i_X509(nullptr, &ptr, static_cast<long>(vallen)));
    if (!req) {
        msyslog_limited(&site, LOG_ERR, "cert_sign: %s", keyfile_error_text().c_str());
        return XEVNT_CRT;
    }
    pkey_ptr pkey(X509_get_pubkey(req.get()));
    if (!pkey) {
        msyslog_limited(&site, LOG_ERR, "cert_sign: %s", keyfile_error_text().c_str());
        return XEVNT_PUB;
    }

    // The 32-bit stamp is widened to full NTP seconds so that it can be compared with first64 and
    // last64 and have the lifetime added across an era boundary.
    const uint64_t now = crypto_unfold(tstamp, crypto_now64());
    x509_ptr cert(X509_new());
    if (!cert)
        fatal_out_of_memory();
    const auto *cn = reinterpret_cast<const u_char *>(sys_hostname);
    X509_NAME *issuer = X509_NAME_new();
    // The chain stops at the first step that fails. X509_set_issuer_name copies the name, so
    // issuer is freed below on success and failure alike.
    const bool built =
        issuer != nullptr && X509_set_version(cert.get(), X509_get_version(req.get())) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), tstamp) == 1 &&
        set_time(X509_getm_notBefore(cert.get()), now) &&
        set_time(X509_getm_notAfter(cert.get()), now + CERT_LIFETIME) &&
        X509_NAME_add_entry_by_txt(issuer, "commonName", MBSTRING_UTF8, cn, -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), issuer) == 1 &&
        X509_set_subject_name(cert.get(), X509_get_subject_name(req.get())) == 1 &&
        X509_set_pubkey(cert.get(), pkey.get()) == 1;
    X509_NAME_free(issuer);
    if (!built) {
        msyslog_limited(&site, LOG_ERR, "cert_sign: %s", keyfile_error_text().c_str());
        return XEVNT_CRT;
    }
    const int cnt = X509_get_ext_count(req.get());
    for (int i = 0; i < cnt; i++) {
        X509_EXTENSION *ext = X509_get_ext(req.get(), i);
        if (carried_over(ext) && X509_add_ext(cert.get(), ext, -1) != 1)
            fatal_out_of_memory();
    }

    // Nothing is signed while this host's own certificate is outside its validity period.
    if (now < cert_host->first64 || now > cert_host->last64)
        return XEVNT_PER;
    if (X509_sign(cert.get(), sign_pkey, sign_digest) <= 0 ||
        X509_verify(cert.get(), sign_pkey) <= 0) {
        msyslog_limited(&site, LOG_ERR, "cert_sign: %s", keyfile_error_text().c_str());
        return XEVNT_VFY;
    }
    // With a null pointer i2d_X509 allocates the buffer itself. The octets are then copied to
    // emalloc memory, because value_free releases vp->ptr with free while der must go back through
    // OPENSSL_free.
    u_char *der = nullptr;
    const int derlen = i2d_X509(cert.get(), &der);
    if (derlen <= 0) {
        msyslog_limited(&site, LOG_ERR, "cert_sign: %s", keyfile_error_text().c_str());
        return XEVNT_CRT;
    }
    vp->tstamp = htonl(tstamp);
    std::memcpy(&vp->fstamp, fp + 12, 4);
    vp->vallen = htonl(static_cast<u_int32>(derlen));
    vp->ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(derlen)));
    std::memcpy(vp->ptr, der, static_cast<size_t>(derlen));
    OPENSSL_free(der);
    // Must come after the stamps, vallen and ptr are set, since the signature covers all of them.
    crypto_sign_value(vp);
    if (debug > 1)
        X509_print_fp(stdout, cert.get());
    return XEVNT_OK;
}

// Uses the first scheme whose bit is set, in the order of the table, and returns its request
// opcode. If that scheme's parameters cannot be loaded, later ones are not tried and the result is
// CRYPTO_NULL.
u_int crypto_ident(struct peer *peer)
{
    static msyslog_limit site = MSYSLOG_LIMIT("crypto_ident");
    static const struct {
        u_int32 bit;
        const char *word;
        u_int opcode;
    } schemes[] = {
        {AK_IFF, "iff", CRYPTO_IFF},
        {AK_GQ, "gq", CRYPTO_GQ},
        {AK_MV, "mv", CRYPTO_MV},
    };
    const char *group = peer->ident != nullptr ? peer->ident : "";
    for (const auto &s : schemes) {
        if (!(peer->crypto & s.bit))
            continue;
        if (peer->ident == nullptr)
            break;
        char filename[256];
        // Scheme iff and group lab give ntpkey_iffpar_lab.
        std::snprintf(filename, sizeof filename, "ntpkey_%spar_%s", s.word, peer->ident);
        // A client's parameters carry no secret: no password.
        pkey_info *pk = crypto_key(filename, nullptr, &peer->srcadr);
        if (pk == nullptr)
            break;
        peer->ident_pkey = pk;
        return s.opcode;
    }
    msyslog_limited(&site, LOG_NOTICE, "crypto_ident: no identity parameters found for group %s",
                    group);
    return CRYPTO_NULL;
}
