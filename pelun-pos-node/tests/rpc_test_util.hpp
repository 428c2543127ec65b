// Reads an answer back with /usr/bin/python3's json module, independently of our own JSON reader:
// each scalar becomes one line "path=type:value" in document order (n: an integer, s: a string,
// b: a boolean, null; {} and [] for empty containers), object keys joined by '.', array items by
// [i]. Member order, duplicate keys and types are all visible in the lines.
#pragma once
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-pos-committee/src/header.hpp"
#include "pelun-pos-node/src/rpc/json.hpp"

namespace rpc_test {

inline constexpr const char* FLATTEN_PY = R"PY(
import json, sys
sys.stdout.reconfigure(encoding="utf-8")
class O(list):
    pass
def walk(v, p):
    if isinstance(v, O):
        if not v:
            print(p + "={}")
        for k, x in v:
            walk(x, p + "." + k if p else k)
    elif isinstance(v, list):
        if not v:
            print(p + "=[]")
        for i, x in enumerate(v):
            walk(x, "%s[%d]" % (p, i))
    elif v is None:
        print(p + "=null")
    elif v is True or v is False:
        print(p + "=b:" + ("true" if v else "false"))
    elif isinstance(v, int):
        print(p + "=n:" + str(v))
    elif isinstance(v, float):
        print(p + "=f:" + repr(v))
    else:
        print(p + "=s:" + v)
with open(sys.argv[1], "rb") as f:
    walk(json.loads(f.read().decode("utf-8"), object_pairs_hook=O), "")
)PY";

// Runs python3 with the script and the arguments, returns its standard output split in lines.
inline std::vector<std::string> run_python(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 -c '";
    for (char c : script) {
        if (c == '\'') cmd += "'\\''";
        else cmd += c;
    }
    cmd += "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("python3 failed on: " + cmd);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The answer as python reads it.
inline std::vector<std::string> py_lines(const pelun_pos::rpc::Json& j) {
    char tmpl[] = "/tmp/pelun-rpc-json-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    {
        std::ofstream f(tmpl, std::ios::binary);
        f << j.to_string();
    }
    auto lines = run_python(FLATTEN_PY, {tmpl});
    std::filesystem::remove(tmpl);
    return lines;
}

// Prefixes every line with prefix (for an object nested in an expectation).
inline std::vector<std::string> nest(const std::string& prefix, const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(prefix + l);
    return out;
}

// The block summary the engine must answer for block b, laid out from the block's own fields: its
// canonical height (none off the chain), its finality text, and the manifest's clock.
inline std::vector<std::string> block_lines(const pelun_pos_committee::header::BlockEnvelope& b,
                                            std::optional<std::uint64_t> height, const std::string& finality,
                                            std::uint64_t genesis_ms, std::uint64_t slot_ms) {
    const auto& h = b.header;
    auto hx = [](const pelun::Hash32& v) { return pelun::to_hex(v); };
    return {
        "block_id=s:" + hx(pelun_pos_committee::header::BlockId::of(h)),
        "version=n:2117730309",
        "parent=s:" + hx(h.parent),
        "slot=n:" + std::to_string(h.slot),
        "epoch=n:" + std::to_string(h.slot / 32),
        height ? "height=n:" + std::to_string(*height) : "height=null",
        "proposer_index=n:" + std::to_string(h.proposer_index),
        "timestamp=n:" + std::to_string((genesis_ms + h.slot * slot_ms) / 1000),
        "state_root=s:" + hx(h.state_root),
        "body_root=s:" + hx(h.body_root),
        "randao_reveal=s:" + hx(h.randao_reveal),
        "randao_mix=s:" + hx(h.randao_mix),
        "justified_root=s:" + hx(h.justified_root),
        "finalized_root=s:" + hx(h.finalized_root),
        "attestation_root=s:" + hx(h.attestation_root),
        "coherence_root=s:" + hx(h.coherence_root),
        "finality=s:" + finality,
        std::string("finalized=b:") + (finality == "finalized" ? "true" : "false"),
        "tx_count=n:" + std::to_string(b.body.transactions.size()),
        "attestation_count=n:" + std::to_string(b.body.attestations.size()),
    };
}

}  // namespace rpc_test
