// Constant-time check of Falcon-1024 signing, run under valgrind's memcheck. The secret key (all
// but its header byte) and the sampler's seed are marked undefined, so memcheck reports every
// branch and every memory index that depends on them, in key expansion, the sampler and the
// signature's encoding. The code under test declassifies only what the design makes public: the
// secret key's well-formedness (a malformed key yields no signature), each sample's accept/reject
// decision in the sampler and BerExp, the norm check's verdict, the compressed signature's length
// and, once accepted, the signature itself. Key generation is not covered (NTRUSolve is not
// constant time); the key pairs here are made before anything is marked. Both implementations
// (portable and AVX2) are checked.
//
//   falcon1024_ct          the check (exit 0 when memcheck reports nothing)
//   falcon1024_ct --leak   branches on a secret on purpose: memcheck must report it
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>

#include "pelun-crypto/src/ct.hpp"
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"

namespace fal = pelun_crypto::falcon1024;
namespace ct = pelun_crypto::ct;

namespace {

int check_signature(const char* what, int round, const fal::KeyPair& kp, pelun::ByteView msg,
                    const std::optional<pelun::Bytes>& sig) {
    if (!sig) {
        std::printf("%s (key %d): signing failed\n", what, round);
        return 1;
    }
    ct::declassify(sig->data(), sig->size());
    if (!fal::verify(kp.pk, msg, *sig)) {
        std::printf("%s (key %d): signature does not verify\n", what, round);
        return 1;
    }
    return 0;
}

// Signs from the secret key and from an expanded key on one implementation; returns the failures.
int run_path(fal::Implementation impl, const char* path) {
    if (!fal::force_implementation(impl)) {
        std::printf("%s: not available, skipped\n", path);
        return 0;
    }
    int failures = 0;
    for (int round = 0; round < 2; ++round) {
        std::uint8_t key_seed[fal::SEED_BYTES], nonce[fal::NONCE_BYTES], seed[fal::SEED_BYTES];
        for (std::size_t i = 0; i < sizeof key_seed; ++i) {
            key_seed[i] = static_cast<std::uint8_t>(13 * i + round);
            seed[i] = static_cast<std::uint8_t>(29 * i + 7 * round);
        }
        for (std::size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<std::uint8_t>(3 * i + round);
        fal::KeyPair kp = fal::keygen_internal(key_seed);
        const std::uint8_t msg[32] = {1, 2, 3, static_cast<std::uint8_t>(round)};
        const pelun::ByteView msgv(msg, sizeof msg);

        // From the encoded secret key: decoding, expansion and signing.
        ct::classify(kp.sk.data() + 1, kp.sk.size() - 1);
        ct::classify(seed, sizeof seed);
        failures += check_signature("from secret key", round, kp, msgv, fal::sign_internal(kp.sk.view(), msgv, nonce, seed));

        // From an expanded key (expanded from the still-secret key, so every value in it is secret).
        fal::ExpandedKeyPtr key = fal::expand_secret_key(kp.sk.view());
        if (!key) {
            std::printf("expansion (key %d) failed\n", round);
            ++failures;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            seed[0] ^= static_cast<std::uint8_t>(0x55 + i);
            ct::classify(seed, sizeof seed);
            failures += check_signature("from expanded key", round, kp, msgv, fal::sign_expanded(*key, msgv, nonce, seed));
        }
        ct::declassify(kp.sk.data(), kp.sk.size());
    }
    std::printf("%s: done\n", path);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (!RUNNING_ON_VALGRIND) {
        std::fputs("falcon1024_ct: must run under valgrind (memcheck)\n", stderr);
        return 2;
    }
    if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
        volatile double s[1] = {1.5};
        ct::classify(const_cast<double*>(s), sizeof(double));
        if (s[0] > 1.0) std::puts("a branch on a secret");
        return 0;
    }
    int failures = run_path(fal::Implementation::Portable, "portable");
    failures += run_path(fal::Implementation::Avx2, "avx2");
    std::printf("falcon1024_ct: %s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}
