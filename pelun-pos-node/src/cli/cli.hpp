// Command dispatch of the pelun-pos executable, the helpers every command handler shares, the
// operator self-check, and the command handlers that the dispatcher calls.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/domain_tags.hpp"

namespace pelun_pos {

// Process entry: checks the arguments, sets the plaintext-keystore opt-in and runs the command.
int main(int argc, char** argv);

// The element right after the first element equal to flag; none when the flag is absent or last.
// Flags and values are not paired: the first occurrence wins, whatever follows it.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag);

// Lower-case hex, two digits per byte, high nibble first.
std::string hex_lower(pelun::ByteView bytes);

// The usage text printed for no arguments, -h and --help.
std::string usage_text();
// The two lines printed for -V and --version.
std::string version_text();

// The self-check over the named consensus domain tags. Returns normally when every tag carries
// the "PLUN4:" prefix and no two collide; otherwise prints the failure on standard error and ends
// the process with status 1.
void self_check();

struct NamedTag {
    std::string_view name;
    pelun_pos_committee::DomainTag tag;
};
// The table self_check reads, in its order.
std::span<const NamedTag> self_check_table();
// The first failure of the self-check rules over table, or none.
std::optional<std::string> check_domain_tags(std::span<const NamedTag> table);

// Command handlers. Each receives the arguments after the command name; it reports its own
// failures and ends the process itself (status 2 for a usage error, 1 for a runtime failure);
// returning means success. The two validator tools instead return their error text.
void run_cmd(std::span<const std::string> rest);
void keygen(std::span<const std::string> rest);
void keygen_public(std::span<const std::string> rest);
void keys_cmd(std::span<const std::string> rest);
void genesis_cmd(std::span<const std::string> rest);
void genesis_mainnet(std::span<const std::string> rest);
// The genesis time of a genesis command: now (Unix milliseconds) plus delay_s seconds. Ends the
// process with status 2 when the clock is before 1970 or the sum leaves the u64 range.
std::uint64_t genesis_time_from_now(std::uint64_t delay_s);
void submit_tx(std::span<const std::string> rest);
namespace validator_deposit {
pelun::Result<pelun::Unit, std::string> run(std::span<const std::string> rest);
}
namespace validator_lifecycle {
pelun::Result<pelun::Unit, std::string> run(std::span<const std::string> rest);
}
namespace ws_tool {
// The checkpoint commands receive their own name as well.
void run(std::string_view command, std::span<const std::string> rest);
}

}  // namespace pelun_pos
