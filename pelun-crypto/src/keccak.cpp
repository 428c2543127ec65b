/*
 * Selects a Keccak-f[1600] permutation at run time and builds the SHA3-256 and SHAKE sponges on
 * it. Every permutation call goes through the atomic pointer g_permute. It starts at a trampoline
 * that detects the CPU on first use and installs the matching variant, and
 * keccak_force_implementation can override it. A KeccakSponge XORs input into the first rate_
 * bytes of its 25 lanes and permutes at each full block. finalize pads and permutes once, and
 * squeeze then copies out rate_ bytes per permutation. pos_ tracks the byte offset for both
 * phases, so calls must go absorb, then finalize, then squeeze.
 */
#include "pelun-crypto/src/keccak.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <sodium.h>

#include "pelun-crypto/src/keccak_dispatch.hpp"
#include "pelun-crypto/src/keccak_rounds.hpp"

namespace pelun_crypto {

namespace {

using PermuteFn = void (*)(std::uint64_t*);

void permute_first_use(std::uint64_t* st);

// Starts at the detecting trampoline (constant-initialised, so usable from static initialisers).
std::atomic<PermuteFn> g_permute{&permute_first_use};

PermuteFn detected() { return keccak_bmi_available() ? &keccak_f1600_bmi : &keccak_f1600_portable; }

// Installs the detected variant, unless a variant was forced meanwhile, and runs it.
void permute_first_use(std::uint64_t* st) {
    PermuteFn expected = &permute_first_use;
    // The swap succeeds only while the trampoline is still installed, so a variant forced by
    // another thread in the meantime is kept. The reload then runs whichever variant actually won.
    g_permute.compare_exchange_strong(expected, detected(), std::memory_order_acq_rel);
    g_permute.load(std::memory_order_acquire)(st);
}

}  // namespace

void keccak_f1600_portable(std::uint64_t st[25]) { keccak_permute<true>(st); }

bool keccak_bmi_available() {
    // A function-local static, so CPU detection runs once and its initialisation is thread-safe.
    static const bool yes = [] {
        __builtin_cpu_init();
        // keccak_bmi_avx2.cpp is compiled with -mavx2 -mbmi -mbmi2 -mpopcnt: all four are required.
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    }();
    return yes;
}

KeccakImplementation keccak_current_implementation() {
    PermuteFn f = g_permute.load(std::memory_order_acquire);
    // Before the first permutation, this reports the variant detection would pick without
    // installing it.
    if (f == &permute_first_use) f = detected();
    return f == &keccak_f1600_bmi ? KeccakImplementation::Bmi : KeccakImplementation::Portable;
}

bool keccak_force_implementation(KeccakImplementation impl) {
    if (impl == KeccakImplementation::Bmi) {
        if (!keccak_bmi_available()) return false;
        g_permute.store(&keccak_f1600_bmi, std::memory_order_release);
    } else {
        g_permute.store(&keccak_f1600_portable, std::memory_order_release);
    }
    return true;
}

void keccak_f1600(std::uint64_t s[25]) { g_permute.load(std::memory_order_acquire)(s); }

KeccakSponge::~KeccakSponge() { sodium_memzero(st_, sizeof st_); }

void KeccakSponge::reset() {
    std::memset(st_, 0, sizeof st_);
    pos_ = 0;
    squeezing_ = false;
}

// The state's bytes are its lanes' bytes in order on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the sponge addresses lanes as bytes");

// On a little-endian host, state byte off is byte off % 8 of lane off / 8. For example, off = 5
// and n = 12 gives 3 single bytes up to offset 8, one whole lane (8..15), then 1 byte.
void KeccakSponge::xor_bytes(const std::uint8_t* in, std::size_t off, std::size_t n) {
    auto* st = reinterpret_cast<std::uint8_t*>(st_);
    // Bytes up to a lane boundary, whole lanes, then the remaining bytes.
    while (n > 0 && off % 8 != 0) {
        st[off++] ^= *in++;
        --n;
    }
    for (; n >= 8; n -= 8, in += 8, off += 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        st_[off / 8] ^= w;
    }
    while (n > 0) {
        st[off++] ^= *in++;
        --n;
    }
}

void KeccakSponge::absorb(ByteView in) {
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    // A partial block is completed first. If the input still does not fill it, nothing is permuted
    // and pos_ keeps the new offset.
    if (pos_ != 0) {
        std::size_t take = std::min(n, rate_ - pos_);
        xor_bytes(p, pos_, take);
        pos_ += take;
        p += take;
        n -= take;
        if (pos_ < rate_) return;
        keccak_f1600(st_);
        pos_ = 0;
    }
    // Whole blocks straight from the input, a lane at a time.
    for (; n >= rate_; n -= rate_, p += rate_) {
        xor_bytes(p, 0, rate_);
        keccak_f1600(st_);
    }
    // The tail stays unpermuted at offset pos_ < rate_, where the next absorb or finalize
    // continues.
    if (n > 0) {
        xor_bytes(p, 0, n);
        pos_ = n;
    }
}

void KeccakSponge::finalize() {
    auto* st = reinterpret_cast<std::uint8_t*>(st_);
    // pos_ is always below rate_ here because absorb permutes as soon as a block fills. With pos_
    // = rate_ - 1, the suffix and 0x80 combine in the same byte.
    st[pos_] ^= suffix_;
    st[rate_ - 1] ^= 0x80;
    keccak_f1600(st_);
    // Offset 0 of the freshly permuted state is the first output byte.
    pos_ = 0;
    squeezing_ = true;
}

void KeccakSponge::squeeze(std::uint8_t* out, std::size_t n) {
    auto* st = reinterpret_cast<const std::uint8_t*>(st_);
    while (n > 0) {
        // The state is permuted only once a block has been fully read. The first squeeze after
        // finalize therefore reads the state finalize already permuted.
        if (pos_ == rate_) {
            keccak_f1600(st_);
            pos_ = 0;
        }
        std::size_t take = std::min(n, rate_ - pos_);
        std::memcpy(out, st + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
}

void KeccakSponge::squeeze_blocks(std::uint8_t* out, std::size_t n_blocks) {
    squeeze(out, n_blocks * rate_);
}

Hash32 Sha3_256::finish() {
    s_.finalize();
    Hash32 h;
    s_.squeeze(h.data(), h.size());
    return h;
}

Hash32 sha3_256(ByteView in) {
    Sha3_256 h;
    h.update(in);
    return h.finish();
}

Bytes shake128(ByteView in, std::size_t out_len) {
    Shake128 s;
    s.absorb(in);
    s.finalize();
    Bytes out(out_len);
    s.squeeze(out.data(), out_len);
    return out;
}

Bytes shake256(ByteView in, std::size_t out_len) {
    Shake256 s;
    s.absorb(in);
    s.finalize();
    Bytes out(out_len);
    s.squeeze(out.data(), out_len);
    return out;
}

}  // namespace pelun_crypto
