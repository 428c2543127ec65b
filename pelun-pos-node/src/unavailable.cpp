// Commands whose modules are not part of this build yet. Each says so on standard error, prefixed
// by its name, and fails; a module that lands replaces its entry here.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pelun-pos-node/src/cli.hpp"

namespace pelun_pos {

namespace {

constexpr const char* NOT_AVAILABLE = "not available in this build";

[[noreturn]] void unavailable(std::string_view command) {
    const std::string line = std::string(command) + ": " + NOT_AVAILABLE + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::exit(1);
}

}  // namespace

void submit_tx(std::span<const std::string>) { unavailable("submit-tx"); }

// The validator tools return their failure; the dispatcher prints it and exits with status 2.
pelun::Result<pelun::Unit, std::string> validator_deposit::run(std::span<const std::string>) {
    return pelun::Err{std::string(NOT_AVAILABLE)};
}
pelun::Result<pelun::Unit, std::string> validator_lifecycle::run(std::span<const std::string>) {
    return pelun::Err{std::string(NOT_AVAILABLE)};
}

}  // namespace pelun_pos
