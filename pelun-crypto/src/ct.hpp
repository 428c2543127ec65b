// Marking secret data for the constant-time check. Under valgrind's memcheck, classify() makes
// bytes "undefined" so that any branch or memory index depending on them is reported, and
// declassify() marks values that may be revealed (rejection decisions, public outputs).
// Outside valgrind both are a handful of no-op instructions. value_barrier() hides a value from the
// optimiser, so that it cannot turn a secret into a loop counter or a branch.
#pragma once
#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define PELUN_CT_VALGRIND 1
#endif
#endif

namespace pelun_crypto::ct {

inline void classify(const void* p, std::size_t n) {
#ifdef PELUN_CT_VALGRIND
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
    (void)p, (void)n;
#endif
}

inline void declassify(const void* p, std::size_t n) {
#ifdef PELUN_CT_VALGRIND
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p, (void)n;
#endif
}

template <class T>
inline T declassify_value(T v) {
    declassify(&v, sizeof v);
    return v;
}

template <class T>
inline T value_barrier(T v) {
    __asm__("" : "+r"(v));
    return v;
}

}  // namespace pelun_crypto::ct
