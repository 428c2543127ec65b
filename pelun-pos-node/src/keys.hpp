// Validator keystore module.
#pragma once
#include <atomic>

namespace pelun_pos::keys {

// Set once by the command line, before any command runs, when "--allow-plaintext-keystore"
// stands among the arguments; never cleared. Read with an atomic load.
inline std::atomic<bool> PLAINTEXT_OPT_IN{false};

}  // namespace pelun_pos::keys
