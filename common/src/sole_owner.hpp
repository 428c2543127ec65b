// Whether a shared handle is the only one on its object, for copy-on-write.
//
// shared_ptr::use_count is a relaxed load: seeing 1 does not order the last release of another
// handle, made on another thread after reading the object, before the writes the caller is about
// to make in place. Taking a copy of the handle does: its increment of the count is an
// acquire-release read-modify-write, which reads the value that the other thread's release wrote
// and so synchronises with it (and ThreadSanitizer sees it, unlike a bare fence).
#pragma once
#include <memory>

namespace pelun {

template <class T>
bool is_sole_owner(const std::shared_ptr<T>& p) {
    if (p.use_count() != 1) return false;
    // Only this thread holds a handle, so no other thread can raise the count meanwhile.
    const std::shared_ptr<T> acquire = p;
    return true;
}

}  // namespace pelun
