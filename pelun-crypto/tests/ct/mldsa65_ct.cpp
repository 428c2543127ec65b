// Constant-time check of ML-DSA-65 key generation and signing, run under valgrind's memcheck.
// The secret inputs (xi; the secret parts of the expanded key; rnd) are marked undefined, so
// memcheck reports every branch and every memory index that depends on them. The code under test
// declassifies only the rejection decisions, each attempt's challenge and its public outputs.
//
//   mldsa65_ct          the check (exit 0 when memcheck reports nothing)
//   mldsa65_ct --leak   branches on a secret on purpose: memcheck must report it
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>

#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace ml = pelun_crypto::mldsa65;

namespace {

void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void reveal(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

int run_path(ml::Implementation impl, const char* name) {
    if (!ml::force_implementation(impl)) {
        std::printf("%s: not available, skipped\n", name);
        return 0;
    }
    int failures = 0;
    for (int round = 0; round < 2; ++round) {
        std::uint8_t xi[32], rnd[32];
        for (int i = 0; i < 32; ++i) {
            xi[i] = static_cast<std::uint8_t>(17 * i + round);
            rnd[i] = static_cast<std::uint8_t>(29 * i + 3 * round);
        }
        secret(xi, sizeof xi);
        ml::KeyPair kp = ml::keygen_internal(xi);
        reveal(kp.pk.data(), kp.pk.size());

        // Secret parts of the expanded key: K (32..63) and s1, s2, t0 (128..); rho and tr are public.
        secret(kp.sk.data() + 32, 32);
        secret(kp.sk.data() + 128, kp.sk.size() - 128);
        secret(rnd, sizeof rnd);
        const std::uint8_t msg[32] = {1, 2, 3, static_cast<std::uint8_t>(round)};
        std::uint8_t m_prime[34] = {0, 0};
        std::memcpy(m_prime + 2, msg, 32);
        auto sig = ml::sign_internal(kp.sk.view(), pelun::ByteView(m_prime, sizeof m_prime), rnd);
        if (!sig) {
            std::printf("%s: signing failed\n", name);
            ++failures;
            continue;
        }
        reveal(sig->data(), sig->size());
        reveal(kp.sk.data(), kp.sk.size());
        if (!ml::verify(kp.pk, pelun::ByteView(msg, 32), *sig)) {
            std::printf("%s: signature does not verify\n", name);
            ++failures;
        }
    }
    std::printf("%s: done\n", name);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (!RUNNING_ON_VALGRIND) {
        std::fputs("mldsa65_ct: must run under valgrind (memcheck)\n", stderr);
        return 2;
    }
    if (argc > 1 && std::strcmp(argv[1], "--leak") == 0) {
        volatile std::uint8_t s[1] = {1};
        secret(const_cast<std::uint8_t*>(s), 1);
        if (s[0] == 1) std::puts("a branch on a secret");
        return 0;
    }
    int failures = run_path(ml::Implementation::Portable, "portable");
    failures += run_path(ml::Implementation::Avx2, "avx2");
    return failures == 0 ? 0 : 1;
}
