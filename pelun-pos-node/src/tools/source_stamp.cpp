// Build-time tool: measures the source tree and writes the build stamp header that
// pelun-pos-node/src/rpc/build_info.cpp compiles in.
//
//   source_stamp --source-dir <dir> --out <header> --compiler <line> --target <triple> --profile <name>
//
// It hashes the files named by SCOPE with SHA3-256, counts them and their bytes, asks git for the
// commit of the checkout (40 zeros when the tree is not a git checkout or git cannot say), and
// rewrites the header only when its text changes, so an unchanged tree recompiles nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/src/bytes.hpp"
#include "pelun-crypto/src/keccak.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// What the digest covers; SCOPE is the text the binary reports for it and must say the same.
const char* const LAYERS[] = {"common", "korvane-internals", "pelun-crypto", "libp2p", "pelun-pos-committee",
                              "pelun-pos-node"};
const char* const LAYER_TREES[] = {"src", "proto"};
const char* const EXTENSIONS[] = {".cpp", ".hpp", ".cc", ".h", ".c", ".S", ".s", ".proto"};
const char* const SCOPE =
    "files under common, korvane-internals, pelun-crypto, libp2p, pelun-pos-committee and pelun-pos-node: "
    "their src/ and proto/ trees ending .cpp .hpp .cc .h .c .S .s or .proto, and their CMakeLists.txt; "
    "plus the top-level CMakeLists.txt and every file in cmake/; relative paths sorted bytewise, each fed "
    "as u32 LE path length, path, u64 LE file size, contents";

const std::string UNKNOWN_COMMIT(40, '0');

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "source_stamp: %s\n", msg.c_str());
    std::exit(1);
}

bool has_source_extension(const fs::path& p) {
    const std::string ext = p.extension().string();
    return std::find(std::begin(EXTENSIONS), std::end(EXTENSIONS), ext) != std::end(EXTENSIONS);
}

// Relative paths (with "/") of every file in the scope, sorted bytewise.
std::vector<std::string> scope_files(const fs::path& root) {
    std::vector<std::string> out;
    auto add = [&](const fs::path& p) { out.push_back(p.lexically_relative(root).generic_string()); };
    auto add_if_file = [&](const fs::path& p) {
        if (fs::is_regular_file(p)) add(p);
    };
    add_if_file(root / "CMakeLists.txt");
    if (fs::is_directory(root / "cmake")) {
        for (const auto& e : fs::directory_iterator(root / "cmake")) {
            if (e.is_regular_file()) add(e.path());
        }
    }
    for (const char* layer : LAYERS) {
        add_if_file(root / layer / "CMakeLists.txt");
        for (const char* tree : LAYER_TREES) {
            const fs::path dir = root / layer / tree;
            if (!fs::is_directory(dir)) continue;
            for (const auto& e : fs::recursive_directory_iterator(dir)) {
                if (e.is_regular_file() && has_source_extension(e.path())) add(e.path());
            }
        }
    }
    std::sort(out.begin(), out.end());  // std::string compares bytes as unsigned char
    return out;
}

std::string read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) die("cannot read " + p.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs argv (looked up on PATH) and returns its standard output, or none when it cannot be run or
// exits with a non-zero status.
std::optional<std::string> run_capture(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool is_lower_hex40(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The commit checked out at root, when root is itself the top of a git work tree.
std::string git_commit(const fs::path& root) {
    auto out = run_capture({"git", "-C", root.string(), "rev-parse", "--show-toplevel", "--verify", "-q",
                            "HEAD^{commit}"});
    if (!out) return UNKNOWN_COMMIT;
    std::istringstream lines(*out);
    std::string top, commit;
    if (!std::getline(lines, top) || !std::getline(lines, commit)) return UNKNOWN_COMMIT;
    std::error_code ec;
    if (!fs::equivalent(fs::path(top), root, ec) || ec) return UNKNOWN_COMMIT;  // a checkout around us
    if (!is_lower_hex40(commit)) return UNKNOWN_COMMIT;
    return commit;
}

// A C++ string literal holding text byte for byte.
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    for (const char* need : {"--source-dir", "--out", "--compiler", "--target", "--profile"}) {
        if (!opt.count(need)) die(std::string("missing ") + need);
    }
    const fs::path root = fs::canonical(opt["--source-dir"]);
    const fs::path out_path = opt["--out"];

    pelun_crypto::Sha3_256 h;
    std::uint64_t total = 0;
    const auto files = scope_files(root);
    for (const auto& rel : files) {
        const std::string data = read_whole(root / rel);
        pelun::Bytes prefix;
        pelun::put_u32(prefix, static_cast<std::uint32_t>(rel.size()));
        h.update(prefix);
        h.update(rel.data(), rel.size());
        prefix.clear();
        pelun::put_u64(prefix, data.size());
        h.update(prefix);
        h.update(data.data(), data.size());
        total += data.size();
    }
    const std::string digest = pelun::to_hex(h.finish());

    std::string text;
    text += "// Generated at build time by source_stamp; do not edit.\n#pragma once\n\n";
    text += "namespace pelun_build_stamp {\n";
    auto constant = [&](const char* name, const std::string& value) {
        text += std::string("inline constexpr char ") + name + "[] = " + cpp_literal(value) + ";\n";
    };
    constant("COMMIT", git_commit(root));
    constant("SOURCE_DIGEST", digest);
    constant("SOURCE_DIGEST_SCOPE", SCOPE);
    constant("SOURCE_FILES", std::to_string(files.size()));
    constant("SOURCE_BYTES", std::to_string(total));
    constant("COMPILER", opt["--compiler"]);
    constant("PROFILE", opt["--profile"]);
    constant("TARGET", opt["--target"]);
    text += "}  // namespace pelun_build_stamp\n";

    std::error_code ec;
    if (fs::exists(out_path, ec) && read_whole(out_path) == text) return 0;
    fs::create_directories(out_path.parent_path(), ec);
    const fs::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, out_path, ec);
    if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
    return 0;
}
