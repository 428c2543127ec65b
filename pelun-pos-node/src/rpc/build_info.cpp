#include "pelun-pos-node/src/rpc/build_info.hpp"

// Generated at build time by pelun-pos-node/src/tools/source_stamp.cpp. Only this file includes
// it, so a new stamp recompiles only this file.
#include "pelun_build_stamp.hpp"

namespace pelun_pos::rpc {

namespace {

constexpr const char* PACKAGE_VERSION = "0.1.0-mainnet";
// The commit id is whatever the build found in the checkout (or all zeros outside one); nothing
// checks that the compiled tree matches it.
constexpr const char* COMMIT_SOURCE = "asserted";
constexpr const char* TREE_STATE = "unverified";
constexpr const char* DIGEST_ALG = "sha3-256";
constexpr const char* DIGEST_NOTE =
    "different digests prove different source trees; equal digests are evidence of the same source, "
    "not proof \xE2\x80\x94 whoever can edit the source can edit the build script that hashes it";

BuildInfo make() {
    namespace s = pelun_build_stamp;
    BuildInfo b;
    b.package_version = PACKAGE_VERSION;
    b.commit = s::COMMIT;
    b.build_version = b.package_version + " (" + b.commit + ")";
    b.commit_source = COMMIT_SOURCE;
    b.tree_state = TREE_STATE;
    b.source_digest = s::SOURCE_DIGEST;
    b.source_digest_alg = DIGEST_ALG;
    b.source_digest_scope = s::SOURCE_DIGEST_SCOPE;
    b.source_files = s::SOURCE_FILES;
    b.source_bytes = s::SOURCE_BYTES;
    b.compiler = s::COMPILER;
    b.profile = s::PROFILE;
    b.target = s::TARGET;
    b.digest_note = DIGEST_NOTE;
    return b;
}

}  // namespace

const BuildInfo& build_info() {
    static const BuildInfo info = make();
    return info;
}

Json build_info_json() {
    const BuildInfo& b = build_info();
    return Json::obj({
        {"build_version", Json::s(b.build_version)},
        {"package_version", Json::s(b.package_version)},
        {"commit", Json::s(b.commit)},
        {"commit_source", Json::s(b.commit_source)},
        {"tree_state", Json::s(b.tree_state)},
        {"source_digest", Json::s(b.source_digest)},
        {"source_digest_alg", Json::s(b.source_digest_alg)},
        {"source_digest_scope", Json::s(b.source_digest_scope)},
        {"source_files", Json::s(b.source_files)},
        {"source_bytes", Json::s(b.source_bytes)},
        {"compiler", Json::s(b.compiler)},
        {"profile", Json::s(b.profile)},
        {"target", Json::s(b.target)},
        {"digest_note", Json::s(b.digest_note)},
    });
}

}  // namespace pelun_pos::rpc
