// Build provenance of this binary and its JSON view (the getbuildinfo answer and the output of
// the buildinfo command). Every value is fixed when the program is built.
#pragma once
#include <string>

#include "pelun-pos-node/src/rpc/json.hpp"

namespace pelun_pos::rpc {

struct BuildInfo {
    std::string build_version;    // package version, " (", commit, ")"
    std::string package_version;  // "0.1.0-mainnet"
    std::string commit;           // 40 lower-case hex digits
    std::string commit_source;    // "asserted"
    std::string tree_state;       // "unverified"
    std::string source_digest;    // 64 lower-case hex digits
    std::string source_digest_alg;
    std::string source_digest_scope;
    std::string source_files;     // decimal digits
    std::string source_bytes;     // decimal digits
    std::string compiler;
    std::string profile;
    std::string target;
    std::string digest_note;
};

const BuildInfo& build_info();

// The 14 members of BuildInfo as String members, in declaration order.
Json build_info_json();

}  // namespace pelun_pos::rpc
