// The symmetric key store: entries recycled through a free list grown in
// blocks, a hash on the identifier's low bits, the list of all keys, trust
// marks, lifetimes and a one-entry cache of the key last found usable.
#include "ntp_keys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "ntp_assert.h"
#include "ntp_malloc.h"
#include "ntp_syslog.h"

u_long current_time = 0;

// Null until init_auth runs and again after free_auth_mem, so it doubles as the test for whether
// the store exists.
symkey **key_hash = nullptr;
u_short authhashbuckets = 64;
// Must stay authhashbuckets - 1 with a power-of-two bucket count, because id & mask selects the
// bucket.
u_short authhashmask = 63;
// Sentinel of a circular, doubly linked list of all keys; it holds no key itself, and walks end on
// reaching its address.
symkey key_listhead;
// Unused entries, chained through llink.f only.
symkey *authfreekeys = nullptr;
int authnumfreekeys = 0;
u_long authnumkeys = 0;
symkey_alloc *authallocs = nullptr;

// An identifier of 0 marks the cache empty. cache_secret points at the entry's own secret rather
// than a copy, so the cache must be emptied before that secret is freed.
keyid_t cache_keyid = 0;
int cache_type = 0;
u_short cache_flags = 0;
u_char *cache_secret = nullptr;
u_short cache_secretsize = 0;

u_long authkeylookups = 0;
u_long authkeynotfound = 0;
u_long authkeyuncached = 0;
u_long authnokey = 0;
u_long authencryptions = 0;
u_long authdecryptions = 0;
u_long authkeyexpired = 0;

namespace {

constexpr u_short kStartBuckets = 64;
constexpr int kMoreKeys = 16;
constexpr int kMinHashBits = 4;
constexpr int kMaxHashBits = 15;

// Kept apart from key_hash because the store can be freed and made again, while the exit handler
// should be registered once.
bool free_registered = false;

void empty_cache()
{
    cache_keyid = 0;
    cache_type = 0;
    cache_flags = 0;
    cache_secret = nullptr;
    cache_secretsize = 0;
}

void empty_key_list()
{
    key_listhead.llink.b = &key_listhead;
    key_listhead.llink.f = &key_listhead;
}

// The store is made by init_auth; a program that forgot it gets it on first use.
symkey **bucket_of(keyid_t id)
{
    if (key_hash == nullptr)
        init_auth();
    // This points into the current table, so it must not be kept across auth_resize_hashtable or
    // free_auth_mem.
    return &key_hash[id & authhashmask];
}

symkey *find_in_bucket(keyid_t id)
{
    for (symkey *sk = *bucket_of(id); sk != nullptr; sk = sk->hlink)
        if (sk->keyid == id)
            return sk;
    return nullptr;
}

void wipe_secret(symkey *sk)
{
    if (sk->secret != nullptr) {
        // Cleared before being freed, through a call the compiler will not drop as a dead store.
        // The caller resets secretsize afterwards, as the length is needed here.
        OPENSSL_cleanse(sk->secret, sk->secretsize);
        std::free(sk->secret);
    }
    sk->secret = nullptr;
}

// Call this before changing or freeing an entry; otherwise authhavekey and authistrusted could go
// on answering from stale cached values.
void forget_if_cached(const symkey *sk)
{
    if (cache_keyid != 0 && cache_keyid == sk->keyid)
        empty_cache();
}

// The integer part of log2(x) for x >= 1, exact also at powers of two.
int auth_log2(size_t x)
{
    int bits = 0;
    while (x > 1) {
        x >>= 1;
        bits++;
    }
    return bits;
}

u_char *copy_secret(const u_char *key, int len)
{
    // An empty key is stored as a null secret, without reading key.
    if (len <= 0)
        return nullptr;
    auto *copy = static_cast<u_char *>(emalloc(static_cast<size_t>(len)));
    std::memcpy(copy, key, static_cast<size_t>(len));
    return copy;
}

}  // namespace

void init_auth(void)
{
    if (key_hash != nullptr)
        return;
    key_hash = static_cast<symkey **>(emalloc_zero(authhashbuckets * sizeof(symkey *)));
    empty_key_list();
    if (!free_registered) {
        std::atexit(free_auth_mem);
        free_registered = true;
    }
}

// Makes one allocation holding the entries followed by the block's own record. A count below 1
// asks for the default of 16.
void auth_moremem(int keycount)
{
    const int count = keycount < 1 ? kMoreKeys : keycount;
    const size_t keys_size = static_cast<size_t>(count) * sizeof(symkey);
    static_assert(sizeof(symkey) % alignof(symkey_alloc) == 0, "the block record stays aligned");
    auto *block = static_cast<char *>(emalloc_zero(keys_size + sizeof(symkey_alloc)));

    auto *keys = reinterpret_cast<symkey *>(block);
    // Pushing from last to first leaves keys[0] at the head of the free list, so entries are
    // handed out in address order.
    for (int i = count - 1; i >= 0; i--) {
        keys[i].llink.f = authfreekeys;
        authfreekeys = &keys[i];
    }
    authnumfreekeys += count;

    auto *alloc = reinterpret_cast<symkey_alloc *>(block + keys_size);
    alloc->mem = block;
    alloc->link = authallocs;
    authallocs = alloc;
}

void auth_prealloc_symkeys(int keycount)
{
    // Used and free entries both count: asking for 40 with 10 in use and 14 free adds 16.
    const long have = static_cast<long>(authnumkeys) + authnumfreekeys;
    if (keycount > have)
        auth_moremem(static_cast<int>(keycount - have));
    auth_resize_hashtable();
}

void auth_resize_hashtable(void)
{
    if (key_hash == nullptr)
        init_auth();
    const size_t total = authnumkeys + static_cast<size_t>(authnumfreekeys);
    // Aims at roughly 2 to 4 entries per bucket: 100 entries give 100 / 4 = 25, log2 is 4, plus 1
    // makes 5 bits or 32 buckets. The upper limit of 15 bits keeps the bucket count within a
    // u_short.
    int hashbits = total / 4 >= 1 ? auth_log2(total / 4) + 1 : kMinHashBits;
    if (hashbits < kMinHashBits)
        hashbits = kMinHashBits;
    if (hashbits > kMaxHashBits)
        hashbits = kMaxHashBits;

    const size_t buckets = size_t{1} << hashbits;
    authhashbuckets = static_cast<u_short>(buckets);
    authhashmask = static_cast<u_short>(buckets - 1);
    // Only the bucket array goes. The entries live in their blocks and remain on the key list,
    // from which the loop below rebuilds every chain.
    std::free(key_hash);
    key_hash = static_cast<symkey **>(emalloc_zero(buckets * sizeof(symkey *)));

    for (symkey *sk = key_listhead.llink.f; sk != &key_listhead; sk = sk->llink.f) {
        symkey **bucket = &key_hash[sk->keyid & authhashmask];
        sk->hlink = *bucket;
        *bucket = sk;
    }
}

// The bucket must be the one for id, and callers check first that id is absent, as duplicates are
// not detected. The entry takes over secret, which wipe_secret later passes to free.
void allocsymkey(symkey **bucket, keyid_t id, u_short flags, u_short type, u_long lifetime,
                 u_short secretsize, u_char *secret)
{
    if (authnumfreekeys < 1)
        auth_moremem(-1);
    symkey *sk = authfreekeys;
    INSIST(sk != 0L);
    authfreekeys = sk->llink.f;

    sk->keyid = id;
    sk->flags = flags;
    sk->type = type;
    sk->secretsize = secretsize;
    sk->secret = secret;
    sk->lifetime = lifetime;

    sk->hlink = *bucket;
    *bucket = sk;

    // Appending before the sentinel keeps the list in order of creation, whereas the bucket chain
    // has the newest first.
    sk->llink.b = key_listhead.llink.b;
    sk->llink.f = &key_listhead;
    key_listhead.llink.b->llink.f = sk;
    key_listhead.llink.b = sk;

    authnumkeys++;
    authnumfreekeys--;
}

void freesymkey(symkey *sk, symkey **bucket)
{
    REQUIRE(sk != nullptr && bucket != nullptr);
    forget_if_cached(sk);
    wipe_secret(sk);

    symkey *unlinked = nullptr;
    // Walking the links rather than the entries lets the first and later entries be unlinked by
    // the same assignment.
    for (symkey **link = bucket; *link != nullptr; link = &(*link)->hlink) {
        if (*link == sk) {
            unlinked = sk;
            *link = sk->hlink;
            break;
        }
    }
    // Fails when sk is not on the chain of the bucket given.
    INSIST(sk == unlinked);

    sk->llink.b->llink.f = sk->llink.f;
    sk->llink.f->llink.b = sk->llink.b;

    sk->hlink = nullptr;
    sk->llink.b = nullptr;
    sk->lifetime = 0;
    sk->keyid = 0;
    sk->type = 0;
    sk->secretsize = 0;
    sk->flags = 0;

    sk->llink.f = authfreekeys;
    authfreekeys = sk;
    authnumkeys--;
    authnumfreekeys++;
}

void free_auth_mem(void)
{
    if (key_hash != nullptr) {
        // Keys are freed one by one, although their blocks go below, because that is what wipes
        // and frees their secrets.
        while (key_listhead.llink.f != &key_listhead) {
            symkey *sk = key_listhead.llink.f;
            freesymkey(sk, &key_hash[sk->keyid & authhashmask]);
        }
    }
    std::free(key_hash);
    key_hash = nullptr;
    empty_cache();
    authfreekeys = nullptr;
    authnumfreekeys = 0;
    while (authallocs != nullptr) {
        symkey_alloc *alloc = authallocs;
        // The record lies inside the block being freed, so the link has to be read first.
        authallocs = alloc->link;
        std::free(alloc->mem);
    }
    // init_auth sizes a new table from authhashbuckets, so both values return to their starting
    // point.
    authhashbuckets = kStartBuckets;
    authhashmask = kStartBuckets - 1;
}

symkey *auth_findkey(keyid_t id) { return find_in_bucket(id); }

// Asks only whether an entry exists: untrusted keys and those without a type count too, and no
// statistics change.
int auth_havekey(keyid_t id)
{
    if (id == 0 || id == cache_keyid)
        return 1;
    return find_in_bucket(id) != nullptr;
}

int authhavekey(keyid_t id)
{
    authkeylookups++;
    if (id == 0 || id == cache_keyid)
        return 1;

    authkeyuncached++;
    symkey *sk = find_in_bucket(id);
    // Type 0 marks an entry that holds trust but no key material, as left by authtrust or
    // auth_delkeys.
    if (sk == nullptr || sk->type == 0) {
        authkeynotfound++;
        return 0;
    }
    if (!(sk->flags & KEY_TRUSTED)) {
        authnokey++;
        return 0;
    }
    cache_keyid = sk->keyid;
    cache_type = sk->type;
    cache_flags = sk->flags;
    cache_secret = sk->secret;
    cache_secretsize = sk->secretsize;
    return 1;
}

void authtrust(keyid_t id, u_long trust)
{
    // Key 0 means no key and is never stored.
    if (id == 0)
        return;
    // Trust 1 never expires; larger values are a lifetime. With current_time 1000, trust 60 stores
    // 1060, and auth_agekeys removes the key once the time is 1061 or later.
    const u_long lifetime = trust >= 2 ? current_time + trust : 0;
    symkey **bucket = bucket_of(id);
    symkey *sk = find_in_bucket(id);

    if (sk != nullptr) {
        forget_if_cached(sk);
        if (trust > 0) {
            sk->flags |= KEY_TRUSTED;
            sk->lifetime = lifetime;
        } else {
            // Withdrawing trust removes the whole entry, secret included, not just the mark.
            freesymkey(sk, bucket);
        }
        return;
    }
    if (trust > 0)
        allocsymkey(bucket, id, KEY_TRUSTED, 0, lifetime, 0, nullptr);
}

int authistrusted(keyid_t id)
{
    // With an empty cache, identifier 0 matches here and yields 0, since the cached flags are 0 as
    // well.
    if (id == cache_keyid)
        return (cache_flags & KEY_TRUSTED) != 0;
    authkeyuncached++;
    const symkey *sk = find_in_bucket(id);
    if (sk != nullptr && (sk->flags & KEY_TRUSTED))
        return 1;
    authkeynotfound++;
    return 0;
}

void MD5auth_setkey(keyid_t keyno, int keytype, const u_char *key, int len)
{
    // These limits let the type and length fit the u_short fields they are cast to.
    REQUIRE(keytype <= 65535);
    REQUIRE(len < 4 * 1024);
    if (keyno == 0)
        return;
    if (len < 0)
        len = 0;

    symkey *sk = find_in_bucket(keyno);
    if (sk != nullptr) {
        forget_if_cached(sk);
        // Copied before the old secret is wiped, so key may even point into that secret.
        u_char *secret = copy_secret(key, len);
        wipe_secret(sk);
        sk->type = static_cast<u_short>(keytype);
        sk->secretsize = static_cast<u_short>(len);
        sk->secret = secret;
        return;
    }

    // A new key starts with no flags, so authhavekey refuses it until authtrust marks it.
    allocsymkey(bucket_of(keyno), keyno, 0, static_cast<u_short>(keytype), 0,
                static_cast<u_short>(len), copy_secret(key, len));
    if (debug >= 4)
        std::printf("auth_setkey: key %d type %d len %d \n", static_cast<int>(keyno), keytype, len);
}

void auth_delkeys(void)
{
    if (key_hash == nullptr)
        return;
    symkey *next;
    for (symkey *sk = key_listhead.llink.f; sk != &key_listhead; sk = next) {
        // Saved first, because freesymkey reuses llink.f for the free list.
        next = sk->llink.f;
        if (sk->keyid > NTP_MAXKEY)
            continue;
        if (sk->flags & KEY_TRUSTED) {
            // The trust configured for the identifier outlives the file.
            forget_if_cached(sk);
            wipe_secret(sk);
            sk->type = 0;
            sk->secretsize = 0;
            // With no lifetime the kept trust no longer expires in auth_agekeys.
            sk->lifetime = 0;
        } else {
            freesymkey(sk, &key_hash[sk->keyid & authhashmask]);
        }
    }
}

void auth_agekeys(void)
{
    if (key_hash != nullptr) {
        symkey *next;
        for (symkey *sk = key_listhead.llink.f; sk != &key_listhead; sk = next) {
            next = sk->llink.f;
            // A lifetime of 0 means no expiry, and a key is still kept at the exact moment its
            // lifetime names.
            if (sk->lifetime != 0 && sk->lifetime < current_time) {
                freesymkey(sk, &key_hash[sk->keyid & authhashmask]);
                authkeyexpired++;
            }
        }
    }
    if (debug >= 1)
        std::printf("auth_agekeys: at %lu keys %lu expired %lu\n", current_time, authnumkeys,
                    authkeyexpired);
}
