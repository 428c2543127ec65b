// An exit written by validator-lifecycle, from a keystore holding one of the engine fixture's
// validator keys, is judged by that engine's mempool: admitted when signed for the wall epoch of a
// head where authenticated exits apply, refused when signed for another epoch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/src/io.hpp"
#include "engine_fixture.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/codec.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace {

using namespace engine_test;

constexpr std::uint64_t kLifecycleEpoch = 2884;  // the first epoch where authenticated exits apply
constexpr std::size_t kValidator = 2;

// A plaintext keystore of fixture validator v in a fresh directory.
std::string keystore_dir(const TempDir& root, std::size_t v) {
    const std::string dir = root.path + "/validator-" + std::to_string(v);
    std::filesystem::create_directory(dir);
    pelun_pos::keys::Keystore ks;
    ks.pubkey = Keys::get().validator(v);
    ks.secret_key = Keys::get().sec[v];
    ks.randao_seed = h32(0x5A);
    ks.index = static_cast<std::uint32_t>(v);
    const auto bytes = ks.encode_plaintext();
    auto w = pelun_pos::keys::write_secret_file(dir + "/validator.key", ByteView(bytes.data(), bytes.size()));
    if (!w) throw std::runtime_error(w.error().message);
    return dir;
}

// The transaction validator-lifecycle exit writes for `epoch`, read back from its file.
tr::PosTransaction tool_exit(const TempDir& root, const std::string& dir, std::uint64_t epoch) {
    const std::string out = root.path + "/exit-" + std::to_string(epoch);
    const std::vector<std::string> args = {"exit", "--dir", dir, "--epoch", std::to_string(epoch), "--out", out};
    auto r = pelun_pos::validator_lifecycle::run(args);
    if (!r) throw std::runtime_error(r.error());
    auto text = pelun::read_file(out);
    if (!text || text->empty() || text->back() != '\n') throw std::runtime_error("no transaction file");
    auto bytes = pelun_pos::codec::unhex(std::string_view(reinterpret_cast<const char*>(text->data()), text->size() - 1));
    if (!bytes) throw std::runtime_error(bytes.error());
    auto tx = tr::PosTransaction::from_canonical_bytes(*bytes);
    if (!tx) throw std::runtime_error(tx.error().to_string());
    return std::move(tx).value();
}

TEST(CliExitAdmission, ToolWrittenExitIsAdmittedForTheWallEpoch) {
    pelun_pos::keys::PLAINTEXT_OPT_IN.store(true);
    EngineHarness h;
    tr::CommittedState head = h.genesis_state.clone();
    head.epoch = kLifecycleEpoch;
    head.slot = kLifecycleEpoch * 32;
    h.set_head(std::move(head));
    h.at_wall_slot(kLifecycleEpoch * 32 + 5);

    TempDir files;
    const std::string dir = keystore_dir(files, kValidator);

    // Signed for the epoch before: consensus binds the signed epoch to the inclusion epoch.
    auto stale = eng::on_transaction(*h.engine, tool_exit(files, dir, kLifecycleEpoch - 1));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(),
              eng::Refusal::invalid("authenticated exit is signed for a different epoch than the one it would be "
                                    "included in; consensus binds the two, so this can never apply"));

    const tr::PosTransaction exit = tool_exit(files, dir, kLifecycleEpoch);
    ASSERT_TRUE(std::holds_alternative<tr::ExitV2>(exit.v));
    auto admitted = eng::on_transaction(*h.engine, exit);
    ASSERT_TRUE(admitted.ok()) << admitted.error().debug();
    // Admission broadcasts the transaction frame: the byte 4, then the file's canonical bytes.
    const auto frames = h.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], tx_frame_by_hand(exit));
}

}  // namespace
