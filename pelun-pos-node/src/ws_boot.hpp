// Weak-subjectivity checkpoints on the node's side.
#pragma once
#include <filesystem>
#include <optional>

namespace pelun_pos::ws_boot {

// The checkpoint inputs of a start: --ws-checkpoint (an envelope file) and --ws-signer-set (an
// arrangement file).
struct WsConfig {
    std::optional<std::filesystem::path> checkpoint;
    std::optional<std::filesystem::path> signer_set;
};

}  // namespace pelun_pos::ws_boot
