// Autokey certificates: parsing and checking an X.509 certificate, its
// validity times past 2036, and the digest a signature algorithm names.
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
#include "ntp_ssl.h"
#include "ntp_malloc.h"
#include "ntp_stdlib.h"
#include "ntp_syslog.h"

// Turns DER certificates into cert_info records and frees them. cert_parse decodes the octets,
// then fills the record through the helpers here: common_name for subject and issuer, asn2ntp for
// validity, crypto_sig_digest for the digest, and ext_text and subject_key_number for extensions.
// It then checks the trail, signature and times, and returns either a complete record owned by the
// caller or null. The only shared state it reads is hostval and the debug level, so hostval must
// be filled before a loop back to this host can be noticed.
const EVP_MD *crypto_sig_digest(int sig_nid)
{
    int md_nid = NID_undef, pk_nid = NID_undef;
    // Some algorithms, Ed25519 for one, name no separate digest; they give none here, as an
    // unknown NID does.
    if (sig_nid == NID_undef || OBJ_find_sigid_algs(sig_nid, &md_nid, &pk_nid) != 1 ||
        md_nid == NID_undef)
        return nullptr;
    return ntp_digest_bytype(md_nid);
}

namespace {

// Reads exactly n octets, so the caller must have checked the length first. On a non-digit, *out
// is left untouched. Callers pass 2 or 4, so the sum cannot overflow.
bool digits(const u_char *p, size_t n, int *out)
{
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// Days from 1900-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_since_1900(int64_t y, int m, int d)
{
    // Counting January and February with the previous year puts the leap day last. For 1900-01-01,
    // y becomes 1899, era 4, yoe 299, doy 306 and doe 109513; 584388 + 109513 - 693901 gives day
    // 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 693901;  // days from 0000-03-01 to 1900-01-01
}

}  // namespace

uint64_t asn2ntp(const ASN1_TIME *asn1time)
{
    if (asn1time == nullptr)
        return 0;
    const int type = ASN1_STRING_type(asn1time);
    const u_char *v = ASN1_STRING_get0_data(asn1time);
    const int len = ASN1_STRING_length(asn1time);
    int year = 0, mon, day, hour, min, sec;
    size_t off;
    // The exact lengths admit just YYMMDDhhmmssZ and YYYYMMDDhhmmssZ, which keeps every read below
    // inside the string.
    if (type == V_ASN1_UTCTIME && len == 13) {
        if (!digits(v, 2, &year))
            return 0;
        // Two-digit years pivot at 50: 49 reads as 2049 and 50 as 1950.
        year += year < 50 ? 2000 : 1900;
        off = 2;
    } else if (type == V_ASN1_GENERALIZEDTIME && len == 15) {
        if (!digits(v, 4, &year) || year < 1900)
            return 0;
        off = 4;
    } else {
        return 0;
    }
    if (!digits(v + off, 2, &mon) || !digits(v + off + 2, 2, &day) ||
        !digits(v + off + 4, 2, &hour) || !digits(v + off + 6, 2, &min) ||
        !digits(v + off + 8, 2, &sec) || v[off + 10] != 'Z')
        return 0;
    // Second 60 is let through for a leap second.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
        return 0;
    const int64_t days = days_since_1900(year, mon, day);
    // 1970-01-01 is day 25567, so its midnight gives 2208988800. The sum is 64-bit because days
    // is, and thus runs on past 2036.
    const int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec;
    // The first second of 1900 also yields 0, the same result as a malformed time.
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

namespace {

// The one commonName of a name; none when there is none, several, or one
// holding "/" (it would read as another entry of the one-line form).
char *common_name(X509_NAME *name)
{
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    // The second search resumes after the first hit, so finding anything means the name is
    // ambiguous.
    if (at < 0 || X509_NAME_get_index_by_NID(name, NID_commonName, at) >= 0)
        return nullptr;
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    u_char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    // An embedded NUL would cut the name short for strcmp, making two different names compare
    // equal.
    if (text.empty() || text.size() > CRYPTO_MAXNAME || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos)
        return nullptr;
    for (char c : text)
        if (static_cast<u_char>(c) < 0x20 || c == 0x7f)
            return nullptr;
    // The copy belongs to the caller; cert_free releases it with std::free.
    return estrdup(text.c_str());
}

// For log lines only: a name longer than the buffer is cut.
std::string oneline(X509_NAME *name)
{
    char buf[256];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

// The subject key identifier's octets as a big-endian number (the GQ
// public key). The library decodes the DER, whatever its length octets.
BIGNUM *subject_key_number(X509 *cert)
{
    auto *os = static_cast<ASN1_OCTET_STRING *>(
        X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr));
    if (os == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    BIGNUM *bn = BN_bin2bn(ASN1_STRING_get0_data(os), ASN1_STRING_length(os), nullptr);
    ASN1_OCTET_STRING_free(os);
    return bn;
}

// Gives the printed form's first line, at most 255 octets, or an empty string when it cannot be
// printed.
std::string ext_text(X509_EXTENSION *ext)
{
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || X509V3_EXT_print(mem.get(), ext, 0, 0) != 1) {
        ERR_clear_error();
        return "";
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    // The data still belongs to the memory BIO, which goes away on return, hence the copy.
    std::string text(data, len > 0 ? static_cast<size_t>(len) : 0);
    const size_t nl = text.find('\n');
    if (nl != std::string::npos)
        text.resize(nl);
    if (text.size() > 255)
        text.resize(255);
    return text;
}

}  // namespace

// Looks at neither refs nor link: the caller must have unlinked the record and seen its last
// holder let go.
void cert_free(cert_info *cinf)
{
    if (cinf == nullptr)
        return;
    EVP_PKEY_free(cinf->pkey);
    std::free(cinf->subject);
    std::free(cinf->issuer);
    BN_free(cinf->grpkey);
    value_free(&cinf->cert);
    std::free(cinf);
}

cert_info *cert_parse(const u_char *asn1cert, long len, tstamp_t fstamp)
{
    // d2i_X509 advances the pointer it is given; asn1cert must keep pointing at the start for the
    // copy below.
    const u_char *ptr = asn1cert;
    x509_ptr cert(d2i_X509(nullptr, &ptr, len));
    if (!cert) {
        msyslog(LOG_ERR, "cert_parse: %s", keyfile_error_text().c_str());
        return nullptr;
    }
    if (debug > 1)
        X509_print_fp(stdout, cert.get());
    // Zeroing matters: the guard may free a half-filled record, and its unset pointers must be
    // null.
    auto *ret = static_cast<cert_info *>(emalloc_zero(sizeof(cert_info)));
    struct guard {
        cert_info *p;
        ~guard() { cert_free(p); }
    } g{ret};
    if ((ret->pkey = X509_get_pubkey(cert.get())) == nullptr) {
        msyslog(LOG_ERR, "cert_parse: %s", keyfile_error_text().c_str());
        return nullptr;
    }
    ret->version = X509_get_version(cert.get());
    X509_NAME *subj = X509_get_subject_name(cert.get());
    if ((ret->subject = common_name(subj)) == nullptr) {
        msyslog(LOG_NOTICE, "cert_parse: invalid subject %s", oneline(subj).c_str());
        return nullptr;
    }
    ret->nid = X509_get_signature_nid(cert.get());
    ret->digest = crypto_sig_digest(ret->nid);
    ret->serial = static_cast<u_long>(ASN1_INTEGER_get(X509_get_serialNumber(cert.get())));
    X509_NAME *iss = X509_get_issuer_name(cert.get());
    if ((ret->issuer = common_name(iss)) == nullptr) {
        msyslog(LOG_NOTICE, "cert_parse: invalid issuer %s", oneline(iss).c_str());
        return nullptr;
    }
    ret->first64 = asn2ntp(X509_get0_notBefore(cert.get()));
    ret->last64 = asn2ntp(X509_get0_notAfter(cert.get()));
    // The cast drops the era: 4294967306 becomes 10. Comparisons below therefore use the 64-bit
    // pair.
    ret->first = static_cast<tstamp_t>(ret->first64);
    ret->last = static_cast<tstamp_t>(ret->last64);

    const int cnt = X509_get_ext_count(cert.get());
    for (int i = 0; i < cnt; i++) {
        X509_EXTENSION *ext = X509_get_ext(cert.get(), i);
        const int temp = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
        const char *ln = OBJ_nid2ln(temp);
        if (temp == NID_subject_key_identifier) {
            // A repeated extension would otherwise leak the number from the earlier pass.
            BN_free(ret->grpkey);
            ret->grpkey = subject_key_number(cert.get());
        } else if (temp == NID_ext_key_usage) {
            const std::string text = ext_text(ext);
            // The whole text must match, so a certificate listing several usages sets neither
            // flag.
            if (text == "Trust Root")
                ret->flags |= CERT_TRUSTED;
            else if (text == "Private")
                ret->flags |= CERT_PRIVATE;
            if (debug)
                mprintf("cert_parse: %s: %s\n", ln != nullptr ? ln : "", text.c_str());
        } else if (debug) {
            mprintf("cert_parse: %s\n", ln != nullptr ? ln : "");
        }
    }

    // Only a self-issued certificate holds the key for its own signature, so only that kind is
    // verified here. Another subject's certificate naming this host as issuer would lead the trail
    // back to its start.
    if (std::strcmp(ret->subject, ret->issuer) != 0) {
        if (hostval.ptr != nullptr &&
            std::strcmp(ret->issuer, reinterpret_cast<const char *>(hostval.ptr)) == 0) {
            msyslog(LOG_NOTICE, "cert_parse: certificate trail loop %s", ret->subject);
            return nullptr;
        }
    } else if (X509_verify(cert.get(), ret->pkey) <= 0) {
        ERR_clear_error();
        msyslog(LOG_NOTICE, "cert_parse: signature not verified %s", ret->subject);
        return nullptr;
    }
    // A file stamp is the nearest era's to the certificate's start.
    const uint64_t fstamp64 = crypto_unfold(fstamp, ret->first64);
    // Zero marks an unreadable time. A validity from 4294967290 to 4294967306 passes, though its
    // 32-bit ends, 4294967290 and 10, look reversed.
    if (ret->first64 == 0 || ret->last64 == 0 || ret->first64 > ret->last64 ||
        ret->first64 < fstamp64) {
        msyslog(LOG_NOTICE, "cert_parse: invalid times %s first %u last %u fstamp %u", ret->subject,
                ret->first, ret->last, fstamp);
        return nullptr;
    }
    // The stamp and length are stored in network order, as signing expects. The time stamp and
    // signature stay zero from the allocation.
    ret->cert.fstamp = htonl(fstamp);
    ret->cert.vallen = htonl(static_cast<u_int32>(len));
    ret->cert.ptr = static_cast<u_char *>(emalloc(static_cast<size_t>(len)));
    std::memcpy(ret->cert.ptr, asn1cert, static_cast<size_t>(len));
    // Disarms the guard so that the finished record outlives this call.
    g.p = nullptr;
    return ret;
}
