// pqclean-falcon1024: PQClean's reference Falcon-1024 (the native build that `npm ci` makes in
// interop/) driven with chosen randomness, as an oracle for the interop tests. Its random-bytes
// function is replaced by one that hands out exactly the bytes given on the command line, in the
// order the reference draws them, so that its output is a function of those bytes. Test-only.
//
//   pqclean-falcon1024 keygen                   reads SEED48 hex lines on stdin; prints "PK SK"
//                                               per seed, in order (several threads)
//   pqclean-falcon1024 sign SK MSG NONCE40 SEED48          prints the detached signature
//   pqclean-falcon1024 sign-padded SK MSG NONCE40 SEED48   idem, the padded (1,280-byte) form
//
// Exit status: 0 on success, 1 when the reference fails, 2 for usage errors and bad hex.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen, const std::uint8_t* m,
                                                   std::size_t mlen, const std::uint8_t* sk);
int PQCLEAN_FALCONPADDED1024_CLEAN_crypto_sign_signature(std::uint8_t* sig, std::size_t* siglen,
                                                         const std::uint8_t* m, std::size_t mlen,
                                                         const std::uint8_t* sk);
}

namespace {

constexpr std::size_t PK_BYTES = 1793, SK_BYTES = 2305, SIG_MAX = 1462;

// The bytes the next random draws of this thread return; a draw beyond them is a usage error of
// this tool (the reference drew more than expected) and aborts.
thread_local const std::uint8_t* g_rand = nullptr;
thread_local std::size_t g_rand_left = 0;

void feed(const std::uint8_t* p, std::size_t n) {
    g_rand = p;
    g_rand_left = n;
}

std::optional<std::vector<std::uint8_t>> unhex(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned v = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = s[2 * i + j];
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            v = v * 16 + d;
        }
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pqclean-falcon1024 keygen < seeds\n"
                 "       pqclean-falcon1024 sign|sign-padded SK MSG NONCE40 SEED48\n");
    return 2;
}

int keygen() {
    std::vector<std::vector<std::uint8_t>> seeds;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto s = unhex(line);
        if (!s || s->size() != 48) {
            std::fprintf(stderr, "pqclean-falcon1024 keygen: SEED48 must be 48 bytes of hex\n");
            return 2;
        }
        seeds.push_back(*s);
    }
    std::vector<std::string> out(seeds.size());
    std::vector<int> status(seeds.size(), 0);
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<std::uint8_t> pk(PK_BYTES), sk(SK_BYTES);
            for (std::size_t i = t; i < seeds.size(); i += threads) {
                feed(seeds[i].data(), seeds[i].size());
                status[i] = PQCLEAN_FALCON1024_CLEAN_crypto_sign_keypair(pk.data(), sk.data());
                if (g_rand_left != 0) status[i] = -1;  // the seed was not drawn in full
                out[i] = hex(pk.data(), pk.size()) + " " + hex(sk.data(), sk.size()) + "\n";
            }
        });
    }
    for (auto& th : pool) th.join();
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (status[i] != 0) {
            std::fprintf(stderr, "pqclean-falcon1024 keygen: reference failed\n");
            return 1;
        }
        std::fwrite(out[i].data(), 1, out[i].size(), stdout);
    }
    return 0;
}

int sign(bool padded, char** argv) {
    auto sk = unhex(argv[0]), msg = unhex(argv[1]), nonce = unhex(argv[2]), seed = unhex(argv[3]);
    if (!sk || !msg || !nonce || !seed || sk->size() != SK_BYTES || nonce->size() != 40 || seed->size() != 48)
        return usage();
    // The reference draws the 40-byte nonce, then the 48-byte seed of its sampler.
    std::vector<std::uint8_t> rnd(*nonce);
    rnd.insert(rnd.end(), seed->begin(), seed->end());
    feed(rnd.data(), rnd.size());
    std::vector<std::uint8_t> sig(SIG_MAX);
    std::size_t len = 0;
    const int rc = padded ? PQCLEAN_FALCONPADDED1024_CLEAN_crypto_sign_signature(sig.data(), &len, msg->data(),
                                                                                 msg->size(), sk->data())
                          : PQCLEAN_FALCON1024_CLEAN_crypto_sign_signature(sig.data(), &len, msg->data(),
                                                                           msg->size(), sk->data());
    if (rc != 0 || g_rand_left != 0) {
        std::fprintf(stderr, "pqclean-falcon1024 sign: reference failed\n");
        return 1;
    }
    std::printf("%s\n", hex(sig.data(), len).c_str());
    return 0;
}

}  // namespace

// The reference's only source of randomness.
extern "C" int PQCLEAN_randombytes(std::uint8_t* out, std::size_t n) {
    if (n > g_rand_left) {
        std::fprintf(stderr, "pqclean-falcon1024: the reference drew more random bytes than given\n");
        std::abort();
    }
    std::memcpy(out, g_rand, n);
    g_rand += n;
    g_rand_left -= n;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "keygen") == 0) return keygen();
    if (argc == 6 && std::strcmp(argv[1], "sign") == 0) return sign(false, argv + 2);
    if (argc == 6 && std::strcmp(argv[1], "sign-padded") == 0) return sign(true, argv + 2);
    return usage();
}
