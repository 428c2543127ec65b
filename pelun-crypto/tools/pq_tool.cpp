// pq-tool: a small command-line front end to the post-quantum signature code, for interop tests
// and benchmarks. Arguments and outputs are hex (output in lower case).
//
//   pq-tool mldsa65-keygen SEED32        prints the public key and the secret key, one per line
//   pq-tool mldsa65-sign SK MSG RND32    prints the signature (pure mode, empty context)
//   pq-tool mldsa65-verify PK MSG SIG    prints true or false
//   pq-tool falcon1024-keygen SEED48     prints the public key and the secret key, one per line
//   pq-tool falcon1024-sign SK MSG NONCE40 SEED48   prints the detached signature (compressed)
//   pq-tool falcon1024-verify PK MSG SIG prints true or false
//   pq-tool hybrid-keygen                prints the enveloped public key and secret key (random)
//   pq-tool hybrid-sign SK MSG32         prints the enveloped hybrid signature
//   pq-tool hybrid-verify PK MSG32 SIG   prints true or false
//
// With PELUN_MLDSA65_PORTABLE=1 (PELUN_FALCON1024_PORTABLE=1) in the environment, ML-DSA-65
// (Falcon-1024) runs on its portable implementation instead of the one chosen for this processor
// (the interop tests run both).
//
// Exit status: 0 on success (a failed verification included), 1 when an operation refuses its
// input (a malformed secret key), 2 for usage errors and bad hex.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-crypto/src/crypto.hpp"
#include "pelun-crypto/src/falcon1024/dispatch.hpp"
#include "pelun-crypto/src/falcon1024/falcon1024.hpp"
#include "pelun-crypto/src/mldsa65/dispatch.hpp"
#include "pelun-crypto/src/mldsa65/mldsa65.hpp"

namespace {

using pelun::Bytes;
namespace ml = pelun_crypto::mldsa65;

struct Command {
    const char* name;
    const char* args;  // argument names, for the usage text
    std::size_t nargs;
    int (*run)(const std::vector<Bytes>& args);
};

void put_line(const std::string& s) {
    std::string line = s + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int fail(const char* cmd, const std::string& msg, int code) {
    std::fprintf(stderr, "pq-tool %s: %s\n", cmd, msg.c_str());
    return code;
}

int mldsa65_keygen(const std::vector<Bytes>& a) {
    if (a[0].size() != 32) return fail("mldsa65-keygen", "SEED32 must be 32 bytes", 2);
    ml::KeyPair kp = ml::keygen_internal(a[0].data());
    put_line(pelun::to_hex(kp.pk));
    put_line(pelun::to_hex(kp.sk.view()));
    return 0;
}

int mldsa65_sign(const std::vector<Bytes>& a) {
    if (a[2].size() != 32) return fail("mldsa65-sign", "RND32 must be 32 bytes", 2);
    Bytes m_prime{0, 0};  // pure mode, empty context
    m_prime.insert(m_prime.end(), a[1].begin(), a[1].end());
    auto sig = ml::sign_internal(a[0], m_prime, a[2].data());
    if (!sig) return fail("mldsa65-sign", "malformed secret key", 1);
    put_line(pelun::to_hex(*sig));
    return 0;
}

int mldsa65_verify(const std::vector<Bytes>& a) {
    put_line(ml::verify(a[0], a[1], a[2]) ? "true" : "false");
    return 0;
}

int falcon1024_keygen(const std::vector<Bytes>& a) {
    if (a[0].size() != 48) return fail("falcon1024-keygen", "SEED48 must be 48 bytes", 2);
    pelun_crypto::falcon1024::KeyPair kp = pelun_crypto::falcon1024::keygen_internal(a[0].data());
    put_line(pelun::to_hex(kp.pk));
    put_line(pelun::to_hex(kp.sk.view()));
    return 0;
}

int falcon1024_sign(const std::vector<Bytes>& a) {
    if (a[2].size() != 40) return fail("falcon1024-sign", "NONCE40 must be 40 bytes", 2);
    if (a[3].size() != 48) return fail("falcon1024-sign", "SEED48 must be 48 bytes", 2);
    auto sig = pelun_crypto::falcon1024::sign_internal(a[0], a[1], a[2].data(), a[3].data());
    if (!sig) return fail("falcon1024-sign", "malformed secret key", 1);
    put_line(pelun::to_hex(*sig));
    return 0;
}

int falcon1024_verify(const std::vector<Bytes>& a) {
    put_line(pelun_crypto::falcon1024::verify(a[0], a[1], a[2]) ? "true" : "false");
    return 0;
}

std::optional<pelun::Hash32> msg32(const Bytes& b) {
    if (b.size() != 32) return std::nullopt;
    pelun::Hash32 h;
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

int hybrid_keygen(const std::vector<Bytes>&) {
    auto kp = pelun_crypto::crypto::generate_keypair();
    put_line(pelun::to_hex(kp.first));
    put_line(pelun::to_hex(kp.second.view()));
    return 0;
}

int hybrid_sign(const std::vector<Bytes>& a) {
    auto msg = msg32(a[1]);
    if (!msg) return fail("hybrid-sign", "MSG32 must be 32 bytes", 2);
    auto sig = pelun_crypto::crypto::sign(a[0], *msg);
    if (!sig) return fail("hybrid-sign", pelun_crypto::crypto::debug_string(sig.error()), 1);
    put_line(pelun::to_hex(sig.value()));
    return 0;
}

int hybrid_verify(const std::vector<Bytes>& a) {
    auto msg = msg32(a[1]);
    if (!msg) return fail("hybrid-verify", "MSG32 must be 32 bytes", 2);
    put_line(pelun_crypto::crypto::verify(a[0], *msg, a[2]) ? "true" : "false");
    return 0;
}

// New algorithms add their commands here.
const Command COMMANDS[] = {
    {"mldsa65-keygen", "SEED32", 1, mldsa65_keygen},
    {"mldsa65-sign", "SK MSG RND32", 3, mldsa65_sign},
    {"mldsa65-verify", "PK MSG SIG", 3, mldsa65_verify},
    {"falcon1024-keygen", "SEED48", 1, falcon1024_keygen},
    {"falcon1024-sign", "SK MSG NONCE40 SEED48", 4, falcon1024_sign},
    {"falcon1024-verify", "PK MSG SIG", 3, falcon1024_verify},
    {"hybrid-keygen", "", 0, hybrid_keygen},
    {"hybrid-sign", "SK MSG32", 2, hybrid_sign},
    {"hybrid-verify", "PK MSG32 SIG", 3, hybrid_verify},
};

int usage() {
    std::fputs("usage: pq-tool COMMAND HEX-ARGS...\ncommands:\n", stderr);
    for (const auto& c : COMMANDS) std::fprintf(stderr, "  %s %s\n", c.name, c.args);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (const char* p = std::getenv("PELUN_MLDSA65_PORTABLE"); p && std::string_view(p) == "1")
        pelun_crypto::mldsa65::force_implementation(pelun_crypto::mldsa65::Implementation::Portable);
    if (const char* p = std::getenv("PELUN_FALCON1024_PORTABLE"); p && std::string_view(p) == "1")
        pelun_crypto::falcon1024::force_implementation(pelun_crypto::falcon1024::Implementation::Portable);
    const std::string_view name = argv[1];
    for (const auto& c : COMMANDS) {
        if (name != c.name) continue;
        if (static_cast<std::size_t>(argc - 2) != c.nargs) {
            std::fprintf(stderr, "pq-tool %s: expected %s\n", c.name, c.args);
            return 2;
        }
        std::vector<Bytes> args;
        for (int i = 2; i < argc; ++i) {
            auto b = pelun::from_hex(argv[i]);
            if (!b) return fail(c.name, "argument " + std::to_string(i - 1) + " is not valid hex", 2);
            args.push_back(std::move(*b));
        }
        return c.run(args);
    }
    std::fprintf(stderr, "pq-tool: unknown command %s\n", argv[1]);
    return usage();
}
