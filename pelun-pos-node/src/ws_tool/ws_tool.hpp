// The checkpoint ceremony commands: ws-keygen, ws-checkpoint, ws-signer-set, ws-sign, ws-envelope
// and ws-verify, offline tools that mint a checkpoint from running nodes, sign its ws digest,
// assemble the partial signatures into an envelope and verify every artefact as a booting node would.
//
// Every failure is a text; `run` prints it after the command's name and exits with status 1. Normal
// output goes to standard output as the command proceeds.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/bytes.hpp"
#include "common/src/result.hpp"
#include "pelun-pos-committee/src/ws.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"
#include "pelun-pos-node/src/chain/ws_boot.hpp"

namespace pelun_pos::ws_tool {

using pelun::ByteView;
using pelun::Bytes;
using pelun::Hash32;
using pelun::Unit;
using pelun_pos_committee::ws::CheckpointEnvelope;
using pelun_pos_committee::ws::EnvelopeReject;
using pelun_pos_committee::ws::SignerSet;
using pelun_pos_committee::ws::WeakSubjectivityCheckpoint;
using ws_boot::CombineReject;
using ws_boot::PartialSignature;

template <class T>
using Res = pelun::Result<T, std::string>;
using Args = std::span<const std::string>;

inline constexpr std::uint64_t SLOTS_PER_EPOCH = 32;
inline constexpr std::uint64_t LOOK_BACK_SLOTS = 1'024;
inline constexpr std::uint64_t PUBLICATION_EPOCHS = 256;
inline constexpr int RPC_TIMEOUT_SECONDS = 10;
inline constexpr std::size_t RPC_MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t RAW_KEY_BYTES = pelun_pos_committee::ws::MEMBER_KEY_BYTES;  // 3,745

// Runs one of the six commands; the failure text is what `run` prints after the command's name.
Res<Unit> run_command(std::string_view command, Args rest);

Res<Unit> ws_keygen(Args args);
Res<Unit> ws_checkpoint(Args args);
Res<Unit> ws_signer_set(Args args);
Res<Unit> ws_sign(Args args);
Res<Unit> ws_envelope(Args args);
Res<Unit> ws_verify(Args args);

// ---- Shared helpers ---------------------------------------------------------------------------------

// Writes text to standard output as it is.
void out(std::string_view text);

// The value after the first occurrence of flag; "{flag} is required" when absent or last.
Res<std::string> req(Args args, std::string_view flag);
// The values after every occurrence of flag that has one, in order; a value is taken even when it
// looks like a flag.
std::vector<std::string> all_values(Args args, std::string_view flag);

// The whole file; a failure reads "<path>: <operating-system error>".
Res<Bytes> read_bytes(const std::string& path);
// The whole file as text, surrounding white space removed, then hex-decoded.
Res<Bytes> read_hex_file(const std::string& path);
// The value after its 4-byte suite envelope, which must name the hybrid suite.
Res<Bytes> strip_suite(ByteView bytes, std::string_view label);
// secret: created new, write-only, 0600. Otherwise created or truncated. Never fsynced.
Res<Unit> write_file(const std::string& path, ByteView bytes, bool secret);
Res<Hash32> parse_hex32(std::string_view text, std::string_view label);
// The string member `key` of an object, as 32 hex bytes.
Res<Hash32> field_hex32(const rpc::Json& value, std::string_view key, std::string_view label);
// The member `key` as an unsigned 64-bit integer.
Res<std::uint64_t> field_u64(const rpc::Json& value, std::string_view key, std::string_view label);

// The explanation of the first pair of slots holding one public key; none when all differ.
std::optional<std::string> distinct_signer_keys(const SignerSet& set);

// The identity a node of a genesis manifest runs under.
struct Identity {
    std::uint32_t network_id = 0;
    Hash32 genesis_root{};
};
Res<Identity> manifest_identity(const std::string& path);

Res<WeakSubjectivityCheckpoint> load_checkpoint(const std::string& path);
Res<SignerSet> load_signer_set(const std::string& path);
Res<CheckpointEnvelope> load_envelope(const std::string& path);

// ---- JSON-RPC client and one endpoint's view of an epoch boundary ------------------------------------

// The `result` of one JSON-RPC call over a fresh HTTP/1.1 connection.
Res<rpc::Json> rpc_call(std::string_view endpoint, std::string_view method, rpc::Json::Array params);

struct ChainView {
    Hash32 genesis_block{};
    Hash32 block_root{};
    Hash32 state_root{};
    std::uint64_t boundary_slot = 0;
    bool operator==(const ChainView&) const = default;
};
Res<ChainView> view_of(std::string_view endpoint, std::uint64_t epoch);

// ---- Signature probes, counters and explanations -----------------------------------------------------

// One listed signature judged on its own.
struct Probe {
    std::uint8_t external = 0;  // flag of the named slot; 0 when the index has no slot
    std::uint8_t index = 0;
    std::uint8_t valid = 0;
};
std::vector<Probe> probe_signatures(const CheckpointEnvelope& envelope, const SignerSet& set,
                                    std::uint32_t network_id, const Hash32& genesis_root);

std::uint64_t combine_external_count(const std::vector<PartialSignature>& partials, const SignerSet& set);
std::uint64_t envelope_external_count(const CheckpointEnvelope& envelope, const SignerSet& set);
std::uint64_t probe_valid_count(const std::vector<Probe>& probes);
std::uint64_t probe_valid_external_count(const std::vector<Probe>& probes);

std::string explain_reject(const EnvelopeReject& reject, const SignerSet& set);
std::string explain_combine_reject(const CombineReject& reject, const SignerSet& set);

}  // namespace pelun_pos::ws_tool
