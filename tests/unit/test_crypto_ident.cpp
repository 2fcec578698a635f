// The identity schemes IFF, GQ and MV: challenge, response and check on
// small fixed groups with a scripted random source, then on the keys and
// exported parameters certsmith writes, read through the shared key-file
// reader; and what a tampered or repeated response gets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>

#include "log_capture.h"
#include "ntp_crypto_ident.h"
#include "ntp_keyfile.h"
#include "ntp_proto.h"
#include "ntp_status.h"
#include "ntp_syslog_limit.h"
#include "ntp_systime.h"

namespace {

// Set in the opcode word beside the scheme's code and the length, it marks a field as a response;
// field_of takes it as part of the code.
constexpr u_int32 kResponse = 0x80000000u;

// The caller owns the number through bn_ptr. Where a test passes .get(), the bn_ptr has to outlive
// the call.
bn_ptr bn(unsigned long word)
{
    bn_ptr num(BN_new());
    BN_set_word(num.get(), word);
    return num;
}

bn_ptr bn_hex(const char *hex)
{
    // BN_hex2bn allocates a new number only when the pointer it is given is null, so the start
    // value matters.
    BIGNUM *num = nullptr;
    BN_hex2bn(&num, hex);
    return bn_ptr(num);
}

// A random source that hands out scripted numbers first (with the flags
// applied as the library would), then a fixed pseudo-random sequence.
std::deque<unsigned long> scripted;
// SetUp puts the same seed back, so a test on the small groups draws the same numbers whichever
// tests ran before it.
unsigned long lcg_state = 12345;

// Installed as crypto_ident_rand, it has the signature of the library's own generator, 1 for
// success and 0 for failure. Each call takes one scripted number; once the queue is empty the
// congruential sequence takes over without any switch.
int test_rand(BIGNUM *rnd, int bits, int top, int bottom)
{
    if (bits <= 0)
        return 0;
    bn_ptr value(BN_new());
    if (!scripted.empty()) {
        BN_set_word(value.get(), scripted.front());
        scripted.pop_front();
    } else {
        BN_zero(value.get());
        // Each turn adds 16 bits, so the value may come out longer than asked: for 12 bits one
        // turn gives 16, and the mask below cuts them to 12.
        for (int i = 0; i < bits; i += 16) {
            lcg_state = lcg_state * 6364136223846793005UL + 1442695040888963407UL;
            BN_lshift(value.get(), value.get(), 16);
            // The low bits of such a generator repeat after short periods, so the 16 bits are
            // taken from the upper half of the state.
            BN_add_word(value.get(), (lcg_state >> 33) & 0xffff);
        }
    }
    // This cuts scripted numbers as well, so a script value wider than the request loses its high
    // bits. A value that is already shorter stays as it is, which is why the result is not looked
    // at.
    BN_mask_bits(value.get(), bits);
    if (top == BN_RAND_TOP_ONE)
        BN_set_bit(value.get(), bits - 1);
    if (bottom == BN_RAND_BOTTOM_ODD)
        BN_set_bit(value.get(), 0);
    return BN_copy(rnd, value.get()) != nullptr;
}

// A key file read as the daemon does: keys in file order, the stamp.
struct key_file {
    std::vector<pkey_ptr> keys;
    tstamp_t fstamp = 0;
};

// A file that cannot be loaded or has no good stamp gives an empty key list, not an error, so
// callers must check keys.size() before they index. A null passwd is used for the exported
// parameters.
key_file read_keys(const std::string &path, const char *passwd)
{
    key_file out;
    std::string text;
    if (!keyfile_load(path.c_str(), &text))
        return out;
    if (keyfile_stamp(text, &out.fstamp) != KEYFILE_STAMP_OK)
        return out;
    // The BIO reads the string in place without copying it. text is declared first and so is
    // destroyed last, which keeps the octets valid for the whole loop.
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    // The loop has no count to go by: it stops at the first null, and each key read before that is
    // owned by the list.
    while (EVP_PKEY *key = keyfile_read_pkey(bio.get(), passwd))
        out.keys.emplace_back(key);
    // The read that ended the loop may leave an entry in OpenSSL's error queue, which a later call
    // in the same thread could take for its own.
    ERR_clear_error();
    return out;
}

// The DSA members serve as slots for two schemes. IFF puts v in the public and b in the private
// member, with 1 for b on the client. An MV server puts ĝ and ḡ there, an MV client x̂ and x̄ with
// q and g set to 1. The caller owns the key.
EVP_PKEY *dsa_key(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *pub,
                  const BIGNUM *priv)
{
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_FFC_P, p},       {OSSL_PKEY_PARAM_FFC_Q, q},
        {OSSL_PKEY_PARAM_FFC_G, g},       {OSSL_PKEY_PARAM_PUB_KEY, pub},
        {OSSL_PKEY_PARAM_PRIV_KEY, priv},
    };
    return keyfile_fromdata("DSA", members, std::size(members));
}

// GQ travels in an RSA key: the modulus is n, the exponent b, and the two factors hold u and v,
// not primes of n. The members with no GQ meaning are filled with 1.
EVP_PKEY *gq_key(const BIGNUM *n, const BIGNUM *b, const BIGNUM *u, const BIGNUM *v)
{
    // The member list holds bare pointers, so this number must live until keyfile_fromdata has
    // returned.
    bn_ptr one = bn(1);
    const keyfile_member members[] = {
        {OSSL_PKEY_PARAM_RSA_N, n},
        {OSSL_PKEY_PARAM_RSA_E, b},
        {OSSL_PKEY_PARAM_RSA_D, one.get()},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, u},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, v},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, one.get()},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, one.get()},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, one.get()},
    };
    return keyfile_fromdata("RSA", members, std::size(members));
}

// One scheme's calls.
struct scheme {
    // Also the prefix of the lines the check logs, which the tests join with a message to count
    // them.
    const char *name;
    int (*alice)(struct peer *, struct value *);
    int (*bob)(struct exten *, struct value *);
    int (*check)(struct exten *, struct peer *);
    u_int32 code;
    // The address of the global pointer through which the bob function finds this host's key;
    // exchange sets and clears it.
    pkey_info **server;
};

const scheme kIff{"crypto_iff", crypto_alice, crypto_bob, crypto_iff, CRYPTO_IFF, &iffkey_info};
const scheme kGq{"crypto_gq", crypto_alice2, crypto_bob2, crypto_gq, CRYPTO_GQ, &gqkey_info};
const scheme kMv{"crypto_mv", crypto_alice3, crypto_bob3, crypto_mv, CRYPTO_MV, &mvkey_info};

// An extension field as it arrives: the header words in network order,
// the value, zero padding; no signature.
struct field {
    std::vector<u_int32> words;
    // The pointer goes into the vector's own storage, which has the alignment of a 32-bit word. It
    // is good only while the field lives and words is not resized; a copied field has storage of
    // its own.
    struct exten *ep() { return reinterpret_cast<struct exten *>(words.data()); }
};

field field_of(u_int32 code, const struct value &v)
{
    const u_int32 vallen = ntohl(v.vallen);
    // Five header words, the value rounded up to whole words, and one word for the signature
    // length. A value of 2 octets gives 24 + 4 = 28, that is 7 words, the last of them a zero
    // signature length.
    const u_int32 len = 24 + (vallen + 3) / 4 * 4;
    field f;
    f.words.assign(len / 4, 0);
    // The code sits in the upper bits and the length in the lower ones, so the two can be joined
    // with an OR before the byte order is changed.
    f.words[0] = htonl(code | len);
    f.words[1] = htonl(1);
    // The stamps and the length are copied unconverted, since struct value already keeps them in
    // network order; only the local vallen is in host order.
    f.words[2] = v.tstamp;
    f.words[3] = v.fstamp;
    f.words[4] = v.vallen;
    // The octets are copied, so the caller may free the value as soon as this returns.
    std::memcpy(reinterpret_cast<u_char *>(f.words.data()) + 20, v.ptr, vallen);
    return f;
}

// Client and server of one scheme: the association with its parameters
// and this host's server key.
struct exchange {
    const scheme &s;
    pkey_info client{};
    pkey_info server{};
    struct peer peer {};

    // Takes ownership of both keys and publishes the server key in the scheme's global pointer. A
    // later exchange of the same scheme takes that pointer over, and the end of either one clears
    // it, so only the newest may be run while two are alive.
    exchange(const scheme &which, EVP_PKEY *client_key, tstamp_t client_stamp, EVP_PKEY *server_key,
             tstamp_t server_stamp)
        : s(which)
    {
        client.pkey = client_key;
        client.fstamp = client_stamp;
        server.pkey = server_key;
        server.fstamp = server_stamp;
        // The peer points at a member of this object, not at a copy, so a test can change
        // client.pkey or client.fstamp and the next run sees it.
        peer.ident_pkey = &client;
        *s.server = &server;
    }
    // The global pointer goes first, so that it does not outlast the server member it points to.
    // The free functions accept null, so a test may have taken the challenge or the group key
    // away, provided it left null behind.
    ~exchange()
    {
        *s.server = nullptr;
        BN_clear_free(peer.iffval);
        BN_clear_free(peer.grpkey);
        EVP_PKEY_free(client.pkey);
        EVP_PKEY_free(server.pkey);
    }
    // A copy would free the same keys twice, and its peer would still point at the client
    // parameters of the first object.
    exchange(const exchange &) = delete;
    exchange &operator=(const exchange &) = delete;

    // Challenge, response; the response field, or an empty one on failure.
    field respond()
    {
        struct value challenge {};
        // The challenge goes out in the value, and the number behind it stays in peer.iffval,
        // where the check later looks for it. The same peer must therefore see both steps.
        EXPECT_EQ(s.alice(&peer, &challenge), XEVNT_OK);
        field request = field_of(s.code, challenge);
        value_free(&challenge);
        struct value answer {};
        const int rc = s.bob(request.ep(), &answer);
        EXPECT_EQ(rc, XEVNT_OK);
        if (rc != XEVNT_OK)
            return {};
        field response = field_of(s.code | kResponse, answer);
        value_free(&answer);
        return response;
    }
    int run()
    {
        // -1 tells that no response was made; otherwise the result is the check's own code.
        field response = respond();
        return response.words.empty() ? -1 : s.check(response.ep(), &peer);
    }
};

// A clock moved by hand. It goes forward from test to test and is not reset, because the limiter
// keeps its state for the whole process.
double limit_now = 0;

class IdentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_ident_rand = test_rand;
        scripted.clear();
        lcg_state = 12345;
        // A static local is initialised once, so init_systime runs for the first test of the
        // process and not again.
        static const bool clock_ready = (init_systime(), true);
        (void)clock_ready;
        // A fresh minute of the rate-limited log for every test.
        limit_now += 3600;
        msyslog_limit_set_clock([] { return limit_now; });
        sys_leap = 0;
    }
    void TearDown() override
    {
        // Without this, later tests of other fixtures would go on drawing from the scripted
        // source.
        crypto_ident_rand = saved_rand;
        scripted.clear();
    }
    // Initialised when the fixture object is built, before SetUp puts test_rand in place, so it
    // holds the generator that was there before the test.
    crypto_rand_fn saved_rand = crypto_ident_rand;
};

// IFF on p = 23, q = 11, g = 4 (of order 11), group key b = 3.
exchange *small_iff(tstamp_t client_stamp = 100, tstamp_t server_stamp = 100)
{
    // The exponent is q - b = 11 - 3 = 8, and v = 4^8 = 9 mod 23. As g^b = 4^3 = 18, v times g^b
    // is 162 = 7 * 23 + 1, that is 1: the relation that ties v to the group key.
    bn_ptr p = bn(23), q = bn(11), g = bn(4), b = bn(3), v = bn(0), e = bn(8), one = bn(1);
    bn_ctx_ptr ctx(BN_CTX_new());
    BN_mod_exp(v.get(), g.get(), e.get(), p.get(), ctx.get());  // g^(q - b)
    // Both sides share p, q, g and v; the client's private member is 1, where the server has b.
    return new exchange(kIff, dsa_key(p.get(), q.get(), g.get(), v.get(), one.get()), client_stamp,
                        dsa_key(p.get(), q.get(), g.get(), v.get(), b.get()), server_stamp);
}

// GQ on n = 61 * 53, group key b = 7, private key u = 5, v = (u^-1)^b.
exchange *small_gq(tstamp_t client_stamp = 100, tstamp_t server_stamp = 100)
{
    // The inverse of 5 mod 3233 is 1940, since 5 * 1940 = 9700 = 3 * 3233 + 1, and v = 1940^7 =
    // 2032.
    bn_ptr n = bn(3233), b = bn(7), u = bn(5), v(BN_new()), one = bn(1);
    bn_ctx_ptr ctx(BN_CTX_new());
    BN_mod_inverse(v.get(), u.get(), n.get(), ctx.get());
    BN_mod_exp(v.get(), v.get(), b.get(), n.get(), ctx.get());
    auto *x = new exchange(kGq, gq_key(n.get(), b.get(), one.get(), one.get()), client_stamp,
                           gq_key(n.get(), b.get(), u.get(), v.get()), server_stamp);
    // The client's own key has 1 in the place of v, so v has to reach the client through the
    // association. It is duplicated because the exchange frees grpkey itself.
    x->peer.grpkey = BN_dup(v.get());
    return x;
}

// MV with two primes 3 and 5: q = 15, p = 31, g0 = 2, roots 2 and 7
// (a0 = 14, a1 = 6, a2 = 1), b = 2, s = q / 5 = 3, so A = g0^82 = 4; the
// server key g = A^s = 2, ḡ = g0^s = 8, ĝ = g0^(s b) = 2; client 1 has
// x̄ = b^-1 x2^2 = 2 and x̂ = x1^2 (q + 3) / 3 = 9.
exchange *small_mv(tstamp_t client_stamp = 100, tstamp_t server_stamp = 100)
{
    bn_ptr p = bn(31), q = bn(15), one = bn(1);
    // The numbers fit together when ḡ^x̂ * ĝ^x̄ * g is 1: 8^9 = 4, 2^2 = 4, and 4 * 4 * 2 = 32 = 1
    // mod 31.
    bn_ptr g = bn(2), gbar = bn(8), ghat = bn(2), xbar = bn(2), xhat = bn(9);
    return new exchange(kMv, dsa_key(p.get(), one.get(), one.get(), xhat.get(), xbar.get()),
                        client_stamp, dsa_key(p.get(), q.get(), g.get(), ghat.get(), gbar.get()),
                        server_stamp);
}

TEST_F(IdentTest, SmallGroupsProveIdentityForEveryChallenge)
{
    // Many challenges and answers, so that every r and k of the small
    // groups comes up, zero included.
    for (auto make : {small_iff, small_gq, small_mv}) {
        // Called through a function pointer, the makers lose their default arguments, so both
        // stamps are written out.
        std::unique_ptr<exchange> x(make(100, 100));
        for (int round = 0; round < 64; round++)
            ASSERT_EQ(x->run(), XEVNT_OK) << x->s.name << " round " << round;
        // A check that succeeds has to release the challenge and leave null, or the same response
        // could be played again.
        EXPECT_EQ(x->peer.iffval, nullptr) << x->s.name;
    }
}

TEST_F(IdentTest, WrongGroupKeyIsNotVerified)
{
    log_capture log;
    {
        // The server's group key is not the one of the client's v.
        std::unique_ptr<exchange> x(small_iff());
        // v still belongs to b = 3, while the server now answers with b = 5. 4^5 = 12 mod 23, and
        // 9 * 12 = 108 = 16, not 1, so the pair no longer fits.
        bn_ptr p = bn(23), q = bn(11), g = bn(4), v = bn(0), b = bn(5), e = bn(8);
        bn_ctx_ptr ctx(BN_CTX_new());
        BN_mod_exp(v.get(), g.get(), e.get(), p.get(), ctx.get());
        EVP_PKEY_free(x->server.pkey);
        x->server.pkey = dsa_key(p.get(), q.get(), g.get(), v.get(), b.get());
        int failed = 0;
        // With exponents mod 11, a challenge that is a multiple of 11 cancels the group key and a
        // wrong one passes. So several rounds are run and at least one must fail, not all.
        for (int round = 0; round < 8; round++)
            failed += x->run() == XEVNT_ID ? 1 : 0;
        EXPECT_GT(failed, 0);
    }
    {
        std::unique_ptr<exchange> x(small_gq());
        // The association expects v = 2, where the server's key was made with 2032.
        BN_set_word(x->peer.grpkey, 2);
        EXPECT_EQ(x->run(), XEVNT_ID);
    }
    {
        // Client 2 of the MV group, which the last prime revokes.
        std::unique_ptr<exchange> x(small_mv());
        EVP_PKEY_free(x->client.pkey);
        // With x̂ = 1 the product is 8 * 4 * 2 = 64 = 2 mod 31 where client 1 gets 1, so the
        // factors no longer cancel.
        bn_ptr p = bn(31), one = bn(1), xbar = bn(2), xhat = bn(1);
        x->client.pkey = dsa_key(p.get(), one.get(), one.get(), xhat.get(), xbar.get());
        EXPECT_EQ(x->run(), XEVNT_ID);
    }
    EXPECT_GE(log.count("crypto_iff: identity not verified"), 1);
    EXPECT_EQ(log.count("crypto_gq: identity not verified"), 1);
    EXPECT_EQ(log.count("crypto_mv: identity not verified"), 1);
}

TEST_F(IdentTest, ChallengeKeepsItsLeadingZeroOctet)
{
    // n = 3233 takes two octets; r = 0x0b is sent as 00 0b.
    std::unique_ptr<exchange> x(small_gq());
    // 0x0b is odd, so setting the lowest bit leaves it unchanged and the octets can be compared
    // exactly.
    scripted = {0x0b};
    struct value challenge {};
    ASSERT_EQ(crypto_alice2(&x->peer, &challenge), XEVNT_OK);
    // The length follows the modulus and not the number drawn, which alone would need one octet.
    ASSERT_EQ(ntohl(challenge.vallen), 2u);
    EXPECT_EQ(challenge.ptr[0], 0x00);
    EXPECT_EQ(challenge.ptr[1], 0x0b);
    EXPECT_EQ(ntohl(challenge.fstamp), 100u);
    EXPECT_EQ(challenge.siglen, 0u);  // no sign key here
    EXPECT_TRUE(BN_is_word(x->peer.iffval, 0x0b));
    value_free(&challenge);

    // The random number has its lowest bit set; a zero draw becomes 1.
    scripted = {0x0000};
    // The first challenge is still unanswered here; asking again must replace the stored number
    // without trouble.
    ASSERT_EQ(crypto_alice2(&x->peer, &challenge), XEVNT_OK);
    EXPECT_EQ(challenge.ptr[0], 0x00);
    EXPECT_EQ(challenge.ptr[1], 0x01);
    value_free(&challenge);
}

TEST_F(IdentTest, ChallengeNeedsParameters)
{
    log_capture log;
    struct peer peer {};
    struct value v {};
    // A zeroed peer has no ident_pkey, which gives XEVNT_ID; the key of a wrong kind further down
    // gives XEVNT_PUB.
    for (auto fn : {crypto_alice, crypto_alice2, crypto_alice3})
        EXPECT_EQ(fn(&peer, &v), XEVNT_ID);
    // Parameters of another scheme have no modulus of this one.
    std::unique_ptr<exchange> x(small_gq());
    EXPECT_EQ(crypto_alice(&x->peer, &v), XEVNT_PUB);
    EXPECT_EQ(crypto_alice3(&x->peer, &v), XEVNT_PUB);
    EXPECT_EQ(log.count("crypto_alice: defective key"), 1);
    EXPECT_EQ(log.count("crypto_alice3: defective key"), 1);
    // No call that failed may leave an allocation in the value, since callers free it only after
    // success.
    EXPECT_EQ(v.ptr, nullptr);
}

TEST_F(IdentTest, ResponsesNeedTheServerKeyAndAChallengeInsideTheField)
{
    log_capture log;
    for (const scheme *s : {&kIff, &kGq, &kMv}) {
        field request;
        // The request itself is well formed: 24 octets, of which 20 are header, and a value of one
        // octet. No exchange is alive at this point, so the missing server key is the one reason
        // left to refuse it.
        request.words = {htonl(s->code | 24), 0, 0, 0, htonl(1), htonl(0x05000000)};
        struct value v {};
        EXPECT_EQ(s->bob(request.ep(), &v), XEVNT_ID) << s->name;
    }
    EXPECT_EQ(log.count("crypto_bob: scheme unavailable"), 1);
    EXPECT_EQ(log.count("crypto_bob2: scheme unavailable"), 1);
    EXPECT_EQ(log.count("crypto_bob3: scheme unavailable"), 1);

    std::unique_ptr<exchange> x(small_iff());
    struct value v {};
    // vallen beyond the field, vallen 0, and a field too short for its header.
    const std::vector<std::vector<u_int32>> bad = {
        {htonl(CRYPTO_IFF | 24), 0, 0, 0, htonl(5), htonl(0x05000000)},
        {htonl(CRYPTO_IFF | 24), 0, 0, 0, htonl(0), 0},
        {htonl(CRYPTO_IFF | 8), 0, 0, 0, htonl(1), 0},
        {htonl(CRYPTO_IFF | 24), 0, 0, 0, htonl(0xffffffffu), 0},
    };
    // In the first row 24 - 20 leaves 4 octets for a value said to have 5. In the last, rounding
    // 0xffffffff up to whole words in 32 bits would wrap to 0 and look short, so the length has to
    // be tested before any such sum.
    for (const auto &words : bad) {
        field request;
        request.words = words;
        EXPECT_EQ(crypto_bob(request.ep(), &v), XEVNT_ERR);
        EXPECT_EQ(v.ptr, nullptr);
    }
}

TEST_F(IdentTest, ChecksRefuseStampsRepeatsAndMissingKeys)
{
    log_capture log;
    // A null line means that nothing is looked for in the log. The stamp is part of the text, so
    // the rows for 99 and 101 of one scheme are counted apart.
    struct {
        exchange *(*make)(tstamp_t, tstamp_t);
        tstamp_t server_stamp;
        int rc;
        const char *line;
    } const cases[] = {
        {small_iff, 101, XEVNT_FSP, "crypto_iff: invalid filestamp 101"},
        {small_iff, 99, XEVNT_FSP, "crypto_iff: invalid filestamp 99"},
        {small_mv, 101, XEVNT_FSP, "crypto_mv: invalid filestamp 101"},
        {small_mv, 99, XEVNT_FSP, "crypto_mv: invalid filestamp 99"},
        {small_gq, 101, XEVNT_OK, nullptr},
        {small_gq, 99, XEVNT_FSP, "crypto_gq: invalid filestamp 99"},
    };
    for (const auto &c : cases) {
        // The client's parameters stay at 100 in each row. IFF and MV want the same stamp on both
        // sides, while GQ refuses just the older one.
        std::unique_ptr<exchange> x(c.make(100, c.server_stamp));
        EXPECT_EQ(x->run(), c.rc) << x->s.name << " " << c.server_stamp;
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << c.line;
        }
    }

    for (auto make : {small_iff, small_gq, small_mv}) {
        std::unique_ptr<exchange> x(make(100, 100));
        field response = x->respond();
        ASSERT_FALSE(response.words.empty());
        EXPECT_EQ(x->s.check(response.ep(), &x->peer), XEVNT_OK);
        // The challenge answers once.
        EXPECT_EQ(x->s.check(response.ep(), &x->peer), XEVNT_ID);
        EXPECT_EQ(log.count(std::string(x->s.name) + ": missing challenge"), 1);
        // Without parameters.
        x->peer.ident_pkey = nullptr;
        // The challenge is gone by now too, yet the line wanted is the one about the scheme: the
        // parameters are tested before the challenge. The client key is not lost, since the
        // destructor frees it through client.
        EXPECT_EQ(x->s.check(response.ep(), &x->peer), XEVNT_ID);
        EXPECT_EQ(log.count(std::string(x->s.name) + ": scheme unavailable"), 1);
    }

    // GQ before the server's certificate gave the group key.
    std::unique_ptr<exchange> x(small_gq());
    BN_free(x->peer.grpkey);
    // The destructor frees grpkey again, so the pointer must not be left dangling. The server
    // still answers, as it works from its own key.
    x->peer.grpkey = nullptr;
    EXPECT_EQ(x->run(), XEVNT_ID);
    EXPECT_EQ(log.count("crypto_gq: missing group key"), 1);
}

TEST_F(IdentTest, UndecodableResponsesAreProtocolErrors)
{
    log_capture log;
    for (auto make : {small_iff, small_gq, small_mv}) {
        std::unique_ptr<exchange> x(make(100, 100));
        field good = x->respond();
        ASSERT_FALSE(good.words.empty());
        const u_int32 vallen = ntohl(good.words[4]);

        // The sequence tag broken; the value cut short by one octet; a
        // value length past the field.
        field tag = good;
        // Octet 20 is the first of the value. 0x30 opens a SEQUENCE, 0x31 a SET.
        reinterpret_cast<u_char *>(tag.words.data())[20] = 0x31;
        EXPECT_EQ(x->s.check(tag.ep(), &x->peer), XEVNT_ERR) << x->s.name;
        field cut = good;
        cut.words[4] = htonl(vallen - 1);
        EXPECT_EQ(x->s.check(cut.ep(), &x->peer), XEVNT_ERR) << x->s.name;
        field past = good;
        // After the value come at most 3 octets of padding and 4 of signature length, so 8 more
        // are past the end whatever vallen is.
        past.words[4] = htonl(vallen + 8);
        EXPECT_EQ(x->s.check(past.ep(), &x->peer), XEVNT_ERR) << x->s.name;
        // One octet too many inside the field (the padding read along).
        if (vallen % 4 != 0) {
            // This needs padding, or the extra octet would come from the signature length. The
            // sequence is whole and followed by one zero octet, which must be refused as well.
            field longer = good;
            longer.words[4] = htonl(vallen + 1);
            EXPECT_EQ(x->s.check(longer.ep(), &x->peer), XEVNT_ERR) << x->s.name;
        }
        // None of these consumed the challenge: the real answer still counts.
        EXPECT_EQ(x->s.check(good.ep(), &x->peer), XEVNT_OK) << x->s.name;
    }
    EXPECT_GE(log.count("crypto_iff: "), 3);
    EXPECT_GE(log.count("crypto_mv: "), 3);
}

// The number is hashed as its big-endian octets without leading zeros, and the digest is read back
// as a big-endian number. The caller owns the result.
TEST(Bighash, IsTheMd5OfTheNumbersOctets)
{
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72; 0x616263 is "abc".
    bn_ptr abc = bn_hex("616263");
    bn_ptr hash(bighash(abc.get()));
    bn_ptr want = bn_hex("900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(BN_cmp(hash.get(), want.get()), 0);
    // MD5 of no octets, for zero: d41d8cd98f00b204e9800998ecf8427e.
    bn_ptr zero = bn(0);
    // Zero has no octets at all in OpenSSL's form, so the hash is taken over an empty input and
    // not over one zero octet.
    hash.reset(bighash(zero.get()));
    want = bn_hex("d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BN_cmp(hash.get(), want.get()), 0);
}

// Gives back standard output only, so a caller who wants the error text adds 2>&1. The exit status
// is dropped; an empty string also stands for a pipe that could not be opened.
std::string run_command(const std::string &cmd)
{
    std::string out;
    FILE *pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[512];
    // A line longer than the buffer arrives in pieces, which are simply joined again, so the 300
    // digits of the test below come out whole.
    while (fgets(buf, sizeof buf, pipe) != nullptr)
        out += buf;
    pclose(pipe);
    return out;
}

TEST(DerInts, WriterReadsBackAndOpensslAgrees)
{
    // Each number takes another path through the writer. Zero still needs one octet, 02 01 00.
    // 0x80 has its top bit set and needs a zero in front, 02 02 00 80. The 150 octets of ff with
    // their zero make 151, past 127, so the length takes the long form 81 97. Together that is 3 +
    // 4 + 154 = 161, so the sequence's length is long as well: 81 a1.
    bn_ptr zero = bn(0), high = bn(0x80), big = bn_hex(std::string(300, 'f').c_str());
    const BIGNUM *nums[] = {zero.get(), high.get(), big.get()};
    const std::vector<u_char> der = der_write_ints(nums, 3);
    ASSERT_FALSE(der.empty());

    char path[] = "/tmp/der-ints-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
    close(fd);
    const std::string parsed =
        run_command(std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1");
    // Removed before the expectations, so that a mismatch leaves no file behind.
    unlink(path);
    EXPECT_NE(parsed.find("cons: SEQUENCE"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("INTEGER           :00\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("INTEGER           :80\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":" + std::string(300, 'F')), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("error"), std::string::npos) << parsed;

    // The reader allocates the numbers and the caller frees them.
    BIGNUM *back[3] = {};
    ASSERT_TRUE(der_read_ints(der.data(), der.size(), back, 3));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(BN_cmp(back[i], nums[i]), 0);
        BN_free(back[i]);
    }
}

TEST(DerInts, ReaderRefusesAnythingButMinimalDer)
{
    using bytes = std::vector<u_char>;
    // The good row is a sequence of 9 octets, three integers of 3 each; the bad ones mostly change
    // a single thing in it. 0x81 is negative because DER integers are two's complement, and 00 01
    // is refused because 01 says the same in fewer octets.
    const struct {
        const char *what;
        bytes der;
        bool ok;
    } cases[] = {
        {"three integers",
         {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03},
         true},
        {"a byte after",
         {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x00},
         false},
        {"two integers", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, false},
        {"four integers",
         {0x30, 0x0c, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0x02, 0x01, 0x04},
         false},
        {"negative", {0x30, 0x09, 0x02, 0x01, 0x81, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, false},
        {"needless zero",
         {0x30, 0x0a, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03},
         false},
        {"empty integer", {0x30, 0x08, 0x02, 0x00, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, false},
        {"long form for a short length",
         {0x30, 0x81, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03},
         false},
        {"indefinite length",
         {0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0, 0},
         false},
        {"sequence longer than the data",
         {0x30, 0x0a, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03},
         false},
        {"integer past the sequence",
         {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x05, 0x03},
         false},
        {"a set, not a sequence",
         {0x31, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03},
         false},
        {"huge length", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x02}, false},
        {"nothing", {}, false},
    };
    for (const auto &c : cases) {
        // After a refusal each entry must be null or a number the caller may free, as the loop
        // below frees them in both cases. In the last row the size is 0 and the data pointer may
        // be null.
        BIGNUM *nums[3] = {};
        EXPECT_EQ(der_read_ints(c.der.data(), c.der.size(), nums, 3), c.ok) << c.what;
        for (BIGNUM *num : nums)
            BN_free(num);
    }
}

TEST(ValueSign, SignsHeaderAndValueWithTheSignKey)
{
    // A 512-bit modulus gives signatures of 64 octets, the size stored in sign_siglen.
    pkey_ptr key(keyfile_rsa_generate(512, 3, nullptr, nullptr));
    ASSERT_TRUE(key);
    // The globals only borrow the key, which ends with this test.
    sign_pkey = key.get();
    sign_digest = EVP_sha256();
    sign_siglen = static_cast<u_int>(EVP_PKEY_get_size(key.get()));

    struct value v {};
    v.tstamp = htonl(1000);
    v.fstamp = htonl(900);
    v.vallen = htonl(3);
    // On the heap, because value_free releases it at the end.
    v.ptr = static_cast<u_char *>(std::malloc(3));
    std::memcpy(v.ptr, "abc", 3);
    crypto_sign_value(&v);
    ASSERT_EQ(ntohl(v.siglen), sign_siglen);

    // The signature covers time stamp, file stamp and length in network order, then the value:
    // 1000 is 0x03e8, 900 is 0x0384. Padding is not covered.
    const u_char signed_octets[] = {0, 0, 0x03, 0xe8, 0, 0, 0x03, 0x84, 0, 0, 0, 3, 'a', 'b', 'c'};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, sign_digest, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, v.sig, sign_siglen, signed_octets, sizeof signed_octets), 1);
    EVP_MD_CTX_free(ctx);

    // A zero time stamp (unsynchronised) leaves the value unsigned.
    v.tstamp = 0;
    // The value still has its earlier signature here, so the length must be set back to 0 and not
    // just left alone.
    crypto_sign_value(&v);
    EXPECT_EQ(v.siglen, 0u);
    value_free(&v);
    EXPECT_EQ(v.ptr, nullptr);
    EXPECT_EQ(v.sig, nullptr);
    // Other tests count on values going out without a signature, and a pointer kept here would
    // outlive the key.
    sign_pkey = nullptr;
    sign_digest = nullptr;
    sign_siglen = 0;
}

// ---- on the files certsmith writes ----

// One certsmith run in a directory of its own: the key files and the
// exports of standard output, each in a file of its own name.
class CertsmithFiles {
public:
    // The constructor does all the work and does not throw on a failed run; users ask ok() first
    // and print log() if it is false. The password local-pw given here is the one the key files
    // are later read with.
    explicit CertsmithFiles(const char *group)
    {
        char tmpl[] = "/tmp/ident-files-XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
        // exec: the status is certsmith's own, a signal included.
        const std::string cmd = "cd " + dir_ + " && HOME=" + dir_ + " exec " + TEMPUS_BINARY_DIR +
                                "/util/certsmith -s alpha@" + group +
                                " -p local-pw -q export-pw -I -G -V 4 -e >exports 2>log";
        // The wait status is kept whole, not reduced to an exit code, so that log() can tell a
        // signal from an exit.
        status_ = std::system(cmd.c_str());
        split_exports();
    }
    ~CertsmithFiles()
    {
        // An empty name means that no directory was made, and then there is nothing to remove.
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    // Two objects with one directory would have the first destructor remove the files from under
    // the other.
    CertsmithFiles(const CertsmithFiles &) = delete;
    CertsmithFiles &operator=(const CertsmithFiles &) = delete;

    bool ok() const { return !dir_.empty() && status_ == 0; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // The export whose name starts with prefix ("ntpkey_iffpar_").
    std::string export_path(const std::string &prefix) const
    {
        // The rest of the name varies from run to run, so the prefix is compared. Names are
        // sorted, and the first match wins; without one the path is empty.
        for (const auto &[name, file] : exports_)
            if (name.rfind(prefix, 0) == 0)
                return file;
        return {};
    }
    // How the run ended, then its standard error: a run ended by a signal
    // from outside shows as such, not as a fault of certsmith's own.
    std::string log() const
    {
        std::ifstream in(path("log"));
        std::stringstream text;
        // -1 is no wait status, so it has to be sorted out before the macros look at it.
        if (status_ == -1)
            text << "certsmith was not run (" << dir_ << ")\n";
        else if (WIFSIGNALED(status_))
            text << "certsmith ended by signal " << WTERMSIG(status_) << " ("
                 << strsignal(WTERMSIG(status_)) << ")\n";
        else if (WIFEXITED(status_))
            text << "certsmith exit status " << WEXITSTATUS(status_) << "\n";
        text << in.rdbuf();
        return text.str();
    }

private:
    // Standard output holds several exports in a row, each opened by a comment line with its name.
    // That line is written into the new file too, and text before the first one is dropped because
    // no file is open yet.
    void split_exports()
    {
        std::ifstream in(path("exports"));
        std::string line;
        std::ofstream out;
        while (std::getline(in, line)) {
            if (line.rfind("# ntpkey_", 0) == 0) {
                const std::string name = line.substr(2);
                // At the first heading no file is open and close() sets the stream's fail bit; a
                // successful open() clears it, so the first export needs no special case.
                out.close();
                exports_[name] = path("export-" + name);
                out.open(exports_[name]);
            }
            out << line << "\n";
        }
    }
    std::string dir_;
    int status_ = -1;
    std::map<std::string, std::string> exports_;
};

class IdentFiles : public IdentTest {
protected:
    static void SetUpTestSuite()
    {
        // Generated once for the whole suite and shared by its tests, which must not change the
        // files. Both runs use the host name alpha, so the key files have the same names in two
        // directories and differ in the group.
        files_ = new CertsmithFiles("grp");
        other_ = new CertsmithFiles("other");
    }
    static void TearDownTestSuite()
    {
        delete files_;
        delete other_;
    }
    void SetUp() override
    {
        // The base class puts test_rand in place, so it has to run before the generator is set
        // back.
        IdentTest::SetUp();
        // The files' own random numbers, as in the daemon.
        crypto_ident_rand = saved_rand;
        // A fatal failure in SetUp keeps the test body from running on files that are not there.
        ASSERT_TRUE(files_->ok()) << files_->log();
        ASSERT_TRUE(other_->ok()) << other_->log();
    }

    // The exchange of a scheme: the server key from the group's key file
    // (the index-th key), the client parameters from the export of group
    // files.
    static exchange *from_files(const scheme &s, const CertsmithFiles &server_files,
                                const char *link, size_t index, const CertsmithFiles &client_files,
                                const char *par, int stamp_shift = 0)
    {
        // The key files are encrypted with the local password, while the exports are read without
        // one.
        key_file server =
            read_keys(server_files.path(std::string("ntpkey_") + link + "_alpha"), "local-pw");
        key_file client =
            read_keys(client_files.export_path(std::string("ntpkey_") + par + "_"), nullptr);
        EXPECT_GT(server.keys.size(), index) << link;
        EXPECT_EQ(client.keys.size(), 1u) << par;
        // The ASSERT macros cannot be used in a function that returns a value, so the counts are
        // tested again and null tells the caller, who asserts on it.
        if (server.keys.size() <= index || client.keys.size() != 1)
            return nullptr;
        // Read before release() empties the key's slot. As in gq_key, the second factor holds v;
        // for the other schemes the number is not handed on and bn_ptr frees whatever came back.
        bn_ptr grpkey(keyfile_get_bn(server.keys[index].get(), OSSL_PKEY_PARAM_RSA_FACTOR2));
        // release() passes the keys to the exchange, which frees them. The shift moves only the
        // server's stamp, so +1 makes the server newer than the client.
        auto *x =
            new exchange(s, client.keys[0].release(), client.fstamp, server.keys[index].release(),
                         static_cast<tstamp_t>(server.fstamp + stamp_shift));
        if (&s == &kGq)
            x->peer.grpkey = grpkey.release();
        return x;
    }

    static CertsmithFiles *files_;
    static CertsmithFiles *other_;
};

CertsmithFiles *IdentFiles::files_ = nullptr;
CertsmithFiles *IdentFiles::other_ = nullptr;

struct file_scheme {
    const scheme &s;
    const char *link;
    size_t server_index;
    const char *par;
};
// The stamp table below picks entries by position, so the order must stay IFF, GQ, MV. The MV
// index is 1 because the authority's key comes first in that file.
const file_scheme kFileSchemes[] = {
    {kIff, "iffkey", 0, "iffpar"},
    {kGq, "gqkey", 0, "gqpar"},
    {kMv, "mvta", 1, "mvpar"},
};

TEST_F(IdentFiles, EachSchemeVerifiesFromCertsmithFiles)
{
    for (const auto &f : kFileSchemes) {
        std::unique_ptr<exchange> x(
            from_files(f.s, *files_, f.link, f.server_index, *files_, f.par));
        ASSERT_TRUE(x);
        for (int round = 0; round < 4; round++)
            EXPECT_EQ(x->run(), XEVNT_OK) << f.s.name;
    }
}

TEST_F(IdentFiles, TamperedExchangesGetTheirCodes)
{
    log_capture log;
    // File stamps one second off: IFF and MV refuse, a newer GQ passes.
    const struct {
        const file_scheme &f;
        int shift;
        int rc;
    } stamps[] = {
        {kFileSchemes[0], 1, XEVNT_FSP}, {kFileSchemes[0], -1, XEVNT_FSP},
        {kFileSchemes[2], 1, XEVNT_FSP}, {kFileSchemes[2], -1, XEVNT_FSP},
        {kFileSchemes[1], 1, XEVNT_OK},  {kFileSchemes[1], -1, XEVNT_FSP},
    };
    for (const auto &c : stamps) {
        std::unique_ptr<exchange> x(
            from_files(c.f.s, *files_, c.f.link, c.f.server_index, *files_, c.f.par, c.shift));
        ASSERT_TRUE(x);
        EXPECT_EQ(x->run(), c.rc) << c.f.s.name << " " << c.shift;
    }
    // The text is counted without the stamp, so both shifts add up: two lines each for IFF and MV,
    // one for GQ, whose newer stamp passes.
    EXPECT_EQ(log.count("crypto_iff: invalid filestamp"), 2);
    EXPECT_EQ(log.count("crypto_mv: invalid filestamp"), 2);
    EXPECT_EQ(log.count("crypto_gq: invalid filestamp"), 1);

    for (const auto &f : kFileSchemes) {
        // A second response to one challenge.
        std::unique_ptr<exchange> x(
            from_files(f.s, *files_, f.link, f.server_index, *files_, f.par));
        ASSERT_TRUE(x);
        field response = x->respond();
        ASSERT_FALSE(response.words.empty());
        field corrupt = response;
        // Octet 21 follows the sequence tag. Flipping one bit makes the length disagree with the
        // data: 0x81 would become 0xc1, for example.
        reinterpret_cast<u_char *>(corrupt.words.data())[21] ^= 0x40;  // the DER length
        EXPECT_EQ(f.s.check(corrupt.ep(), &x->peer), XEVNT_ERR) << f.s.name;
        // The damaged copy must not have used up the challenge, or the true response would be
        // refused here.
        EXPECT_EQ(f.s.check(response.ep(), &x->peer), XEVNT_OK) << f.s.name;
        EXPECT_EQ(f.s.check(response.ep(), &x->peer), XEVNT_ID) << f.s.name;
        EXPECT_EQ(log.count(std::string(f.s.name) + ": missing challenge"), 1);

        // Parameters of another group: the other group's client against
        // this group's server.
        std::unique_ptr<exchange> y(
            from_files(f.s, *files_, f.link, f.server_index, *other_, f.par));
        ASSERT_TRUE(y);
        // With unequal stamps IFF and MV would stop at XEVNT_FSP and the proof itself would not be
        // tried.
        y->server.fstamp = y->client.fstamp;  // the runs may straddle a second
        EXPECT_EQ(y->run(), XEVNT_ID) << f.s.name;
        EXPECT_GE(log.count(std::string(f.s.name) + ": identity not verified"), 1);
    }

    // The GQ group key missing.
    std::unique_ptr<exchange> x(from_files(kGq, *files_, "gqkey", 0, *files_, "gqpar"));
    ASSERT_TRUE(x);
    BN_free(x->peer.grpkey);
    x->peer.grpkey = nullptr;
    EXPECT_EQ(x->run(), XEVNT_ID);
    EXPECT_EQ(log.count("crypto_gq: missing group key"), 1);
}

TEST_F(IdentFiles, ExportedClientParametersKeepThePublicMembers)
{
    // The IFF parameters carry v, not g^1; the MV client key its x̂.
    key_file iff = read_keys(files_->export_path("ntpkey_iffpar_"), nullptr);
    key_file mv = read_keys(files_->export_path("ntpkey_mvpar_"), nullptr);
    key_file mvta = read_keys(files_->path("ntpkey_mvta_alpha"), "local-pw");
    key_file iffkey = read_keys(files_->path("ntpkey_iffkey_alpha"), "local-pw");
    ASSERT_EQ(iff.keys.size(), 1u);
    ASSERT_EQ(mv.keys.size(), 1u);
    ASSERT_EQ(mvta.keys.size(), 6u);  // authority, server, four clients
    ASSERT_EQ(iffkey.keys.size(), 1u);
    bn_ptr v(keyfile_get_bn(iff.keys[0].get(), OSSL_PKEY_PARAM_PUB_KEY));
    bn_ptr g(keyfile_get_bn(iff.keys[0].get(), OSSL_PKEY_PARAM_FFC_G));
    bn_ptr priv(keyfile_get_bn(iff.keys[0].get(), OSSL_PKEY_PARAM_PRIV_KEY));
    bn_ptr server_v(keyfile_get_bn(iffkey.keys[0].get(), OSSL_PKEY_PARAM_PUB_KEY));
    ASSERT_TRUE(v && g && priv && server_v);
    // The client's file must not carry the group key b; 1 stands in its place.
    EXPECT_TRUE(BN_is_one(priv.get()));
    EXPECT_NE(BN_cmp(v.get(), g.get()), 0);
    EXPECT_EQ(BN_cmp(v.get(), server_v.get()), 0);
    bn_ptr xhat(keyfile_get_bn(mv.keys[0].get(), OSSL_PKEY_PARAM_PUB_KEY));
    // Index 2 is the first client, after the authority at 0 and the server at 1.
    bn_ptr client1(keyfile_get_bn(mvta.keys[2].get(), OSSL_PKEY_PARAM_PUB_KEY));
    ASSERT_TRUE(xhat && client1);
    EXPECT_EQ(BN_cmp(xhat.get(), client1.get()), 0);
    // MV refuses any difference between the two stamps, so the export has to carry the stamp of
    // the key file.
    EXPECT_EQ(mv.fstamp, mvta.fstamp);
}

}  // namespace
