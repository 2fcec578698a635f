// Arbitrary Autokey extension fields through the receive side of an
// association and through the answers a server gives: crypto_recv over
// the fields after a 48-octet header, then crypto_xmit answering the
// first field as the server reply does and the request the association
// kept. The first octet of an input chooses the packet mode and the
// association's state, and whether the target signs each field's value
// with the host key (so that mutated certificates in SIGN responses get
// past the signature to the certificate parser and the list); the rest
// follows the header as it arrived. The host's keys (512-bit RSA) and
// certificate are made at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ntp.h"
#include "ntp_crypto.h"
#include "ntp_io.h"
#include "ntp_keyfile.h"
#include "ntp_keys.h"
#include "ntp_peer.h"
#include "ntp_proto.h"
#include "ntp_syslog.h"
#include "recvbuff.h"

namespace {

struct peer apeer;
endpt local;
std::string dir;

void write_file(const std::string &name, const std::string &first, BIO *pem)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(pem, &data);
    FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(first.c_str(), f);
    std::fwrite(data, 1, static_cast<size_t>(n), f);
    std::fclose(f);
}

void remove_dir()
{
    for (const char *n : {"ntpkey_host_fuzz", "ntpkey_cert_fuzz"})
        unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

void setup()
{
    syslogit = 0;
    msyslog_term = 0;
    init_auth();
    init_peer();
    char tmpl[] = "/tmp/fuzz_autokey.XXXXXX";
    dir = mkdtemp(tmpl);
    std::atexit(remove_dir);
    pkey_ptr key(keyfile_rsa_generate(512, 3, nullptr, nullptr));
    bio_ptr kb(BIO_new(BIO_s_mem()));
    keyfile_write_pkey(kb.get(), key.get(), nullptr, nullptr);
    write_file("ntpkey_host_fuzz", "# ntpkey_RSAhost_fuzz.3900000000\n", kb.get());
    x509_ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    for (X509_NAME *n : {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())})
        X509_NAME_add_entry_by_txt(n, "commonName", MBSTRING_ASC,
                                   reinterpret_cast<const u_char *>("fuzz"), -1, -1, 0);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20240101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20990101000000Z");
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_md5());
    bio_ptr cb(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cb.get(), cert.get());
    write_file("ntpkey_cert_fuzz", "# ntpkey_RSA-MD5cert_fuzz.3900000000\n", cb.get());
    keysdir = dir.data();
    crypto_config(CRYPTO_CONF_PRIV, "fuzz");
    crypto_setup();
    sys_leap = LEAP_NOWARNING;
    crypto_update();
    local.fd = -1;
    local.bfd = -1;
    local.family = AF_INET;
    local.sin.sa4.sin_family = AF_INET;
    local.sin.sa4.sin_addr.s_addr = htonl(0x7f000001);
}

void reset_peer(u_char ctl)
{
    key_expire(&apeer);
    value_free(&apeer.recval);
    std::free(apeer.cmmd);
    std::free(apeer.subject);
    std::free(apeer.issuer);
    if (apeer.pkey != nullptr && apeer.pkey != host_pkey)
        EVP_PKEY_free(apeer.pkey);
    BN_free(apeer.grpkey);
    BN_free(apeer.iffval);
    cert_release(apeer.xinfo);
    std::memset(&apeer, 0, sizeof apeer);
    apeer.associd = 7;
    apeer.assoc = 9;
    apeer.hmode = (ctl & 0x08) ? MODE_ACTIVE : MODE_CLIENT;
    apeer.cast_flags = (ctl & 0x10) ? MDF_BCLNT : 0;
    apeer.srcadr.sa4.sin_family = AF_INET;
    apeer.srcadr.sa4.sin_addr.s_addr = htonl(0x7f000002);
    apeer.pkey = host_pkey;
    apeer.digest = sign_digest;
    apeer.ppoll = apeer.hpoll = 4;
    // Some inputs meet an association that has got further.
    if (ctl & 0x20)
        apeer.crypto = AK_ENABLED | (static_cast<u_int32>(cert_host->nid) << 16);
    if (ctl & 0x40)
        make_keylist(&apeer, &local);
}

u_int32 get32(const u_char *p, size_t off)
{
    u_int32 n;
    std::memcpy(&n, p + off, 4);
    return ntohl(n);
}

// Signs every field whose value and signature slot fit, as the host
// whose key the association holds would have.
void sign_fields(u_char *p, size_t end)
{
    size_t off = LEN_PKT_NOMAC;
    while (end - off > MAX_MAC_LEN) {
        const u_int32 len = get32(p, off) & 0xffff;
        if (len < 8 || off + len > end)
            return;
        if (len >= VALUE_LEN) {
            const u_int32 vallen = get32(p, off + 16);
            const size_t sigat = off + 20 + ((static_cast<size_t>(vallen) + 3) & ~size_t{3});
            if (vallen > 0 && vallen <= len && sigat + 4 + sign_siglen <= off + len &&
                get32(p, sigat) == sign_siglen) {
                EVP_MD_CTX *ctx = EVP_MD_CTX_new();
                size_t siglen = sign_siglen;
                if (ctx != nullptr &&
                    EVP_DigestSignInit(ctx, nullptr, sign_digest, nullptr, sign_pkey) == 1)
                    EVP_DigestSign(ctx, p + sigat + 4, &siglen, p + off + 8, 12 + vallen);
                EVP_MD_CTX_free(ctx);
            }
        }
        off += (len + 3) & ~u_int32{3};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size < 1)
        return 0;
    const u_char ctl = data[0];
    reset_peer(ctl);
    static recvbuf rb;
    std::memset(&rb, 0, sizeof rb);
    const size_t room = LEN_PKT_MAX - LEN_PKT_NOMAC;
    const size_t n = std::min(size - 1, room);
    u_char *p = pkt_octets(&rb.recv_pkt);
    p[0] = static_cast<u_char>((4 << 3) | (ctl & 0x7));
    std::memcpy(p + LEN_PKT_NOMAC, data + 1, n);
    rb.recv_length = static_cast<int>(LEN_PKT_NOMAC + n);
    if (ctl & 0x80)
        sign_fields(p, LEN_PKT_NOMAC + n);
    rb.recv_srcadr = apeer.srcadr;
    rb.dstadr = &local;

    crypto_recv(&apeer, &rb);

    struct {
        pkt p;
        u_char spare[64];
    } out{};
    // The server reply: the first field answered without an association.
    if (rb.recv_length > LEN_PKT_NOMAC + MAX_MAC_LEN) {
        auto *fld = reinterpret_cast<struct exten *>(p + LEN_PKT_NOMAC);
        u_int32 op;
        std::memcpy(&op, fld, 4);
        op |= htonl(CRYPTO_RESP);
        std::memcpy(fld, &op, 4);
        crypto_xmit(nullptr, &out.p, &rb, LEN_PKT_NOMAC, fld, 0x01020304);
    }
    // The association's answer to the request it kept.
    if (apeer.cmmd != nullptr) {
        u_int32 op;
        std::memcpy(&op, apeer.cmmd, 4);
        op |= htonl(CRYPTO_RESP);
        std::memcpy(apeer.cmmd, &op, 4);
        crypto_xmit(&apeer, &out.p, nullptr, LEN_PKT_NOMAC, apeer.cmmd, 0);
    }
    return 0;
}
