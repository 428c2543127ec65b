// The operator commands as an operator runs them: each iteration starts the pelun-pos process
// (found beside this benchmark) and waits for it. keygen plaintext and sealed, keys seal of a fresh
// plaintext keystore (Argon2id at 65,536 KiB / 3 / 1), and genesis-mainnet over 64 and 10,000
// cohort rows with full-size public keys.
//
// validator-deposit sign of the funding role with a sealed keystore (the unlock's Argon2id, the
// RANDAO-free funding path and one hybrid signature), and submit-tx sending a signed one-input
// transfer to a listener on 127.0.0.1 that drains every connection.
//
// Every validator of a cohort stakes at least 25,000 PELUN and the unfunded bonded ceiling admits
// 64 of them, so a 10,000-row cohort is parsed and checked in full and then refused at the ceiling
// (status 1) before anything is encoded or written; the 64-row run shows the complete command.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string binary() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "pelun-pos").string(); }

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/pelun-cli-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Runs pelun-pos with args and the given extra environment; its exit status (output discarded).
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    static const std::string bin = binary();
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string v(*e);
        if (v.rfind("PELUN_KEYSTORE_", 0) != 0) env_s.push_back(v);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void expect(benchmark::State& state, int status, int want) {
    if (status != want) state.SkipWithError(("pelun-pos exited with " + std::to_string(status)).c_str());
}

void BM_KeygenPlaintext(benchmark::State& state) {
    TempDir t;
    for (auto _ : state) {
        expect(state, run({"keygen", "--dir", t.path, "--index", "0", "--allow-plaintext-keystore"}), 0);
    }
}
BENCHMARK(BM_KeygenPlaintext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeygenSealed(benchmark::State& state) {
    TempDir t;
    write_file(t.path + "/pass", "a benchmark passphrase");
    for (auto _ : state) {
        expect(state,
               run({"keygen", "--dir", t.path + "/v", "--index", "0"},
                   {"PELUN_KEYSTORE_PASSPHRASE_FILE=" + t.path + "/pass"}),
               0);
    }
}
BENCHMARK(BM_KeygenSealed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeysSeal(benchmark::State& state) {
    TempDir t;
    write_file(t.path + "/pass", "a benchmark passphrase");
    if (run({"keygen", "--dir", t.path + "/v", "--index", "0", "--allow-plaintext-keystore"}) != 0) {
        state.SkipWithError("keygen failed");
        return;
    }
    const std::string plaintext = read_file(t.path + "/v/validator.key");
    for (auto _ : state) {
        state.PauseTiming();
        write_file(t.path + "/v/validator.key", plaintext);
        state.ResumeTiming();
        expect(state, run({"keys", "seal", "--dir", t.path + "/v", "--passphrase-file", t.path + "/pass"}), 0);
    }
}
BENCHMARK(BM_KeysSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cohort file of n rows at the minimum stake, each with a full 3,749-byte public key.
std::string cohort(int n) {
    static const char* HEX = "0123456789abcdef";
    std::string out = "index\tpubkey\trandao_commitment\tstake_sat\twithdrawal_credentials\tcommission_bps\n";
    for (int i = 0; i < n; ++i) {
        std::string key = "7e3a0100";
        for (int j = 0; j < 3745; ++j) {
            const unsigned b = static_cast<unsigned>((i * 131 + j * 7) & 0xFF);
            key += HEX[b >> 4];
            key += HEX[b & 15];
        }
        out += std::to_string(i) + "\t" + key + "\t" + std::string(64, 'a') + "\t2500000000000\t" +
               std::string(64, 'c') + "\t500\n";
    }
    return out;
}

void BM_GenesisMainnet(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    TempDir t;
    write_file(t.path + "/cohort.tsv", cohort(rows));
    // 64 rows complete; more are refused at the bonded ceiling after every row was checked.
    const int want = rows <= 64 ? 0 : 1;
    for (auto _ : state) {
        expect(state, run({"genesis-mainnet", "--cohort", t.path + "/cohort.tsv", "--out", t.path + "/g.bin"}), want);
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_GenesisMainnet)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hex of the public key in a sealed keystore's header (length at offset 81, bytes from 85).
std::string sealed_pubkey_hex(const std::string& keystore) {
    static const char* HEX = "0123456789abcdef";
    const std::string f = read_file(keystore);
    if (f.size() < 85 || f.compare(0, 8, "PNSKKEY2") != 0) return {};
    const std::size_t n = static_cast<unsigned char>(f[81]) | static_cast<unsigned char>(f[82]) << 8 |
                          static_cast<unsigned char>(f[83]) << 16 | static_cast<std::size_t>(static_cast<unsigned char>(f[84])) << 24;
    if (f.size() < 85 + n) return {};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(f[85 + i]);
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

void BM_DepositSignSealed(benchmark::State& state) {
    TempDir t;
    write_file(t.path + "/pass", "a benchmark passphrase");
    const std::string pass_env = "PELUN_KEYSTORE_PASSPHRASE_FILE=" + t.path + "/pass";
    for (const char* d : {"/funding", "/validator"}) {
        if (run({"keygen", "--dir", t.path + d, "--index", "0"}, {pass_env}) != 0) {
            state.SkipWithError("keygen failed");
            return;
        }
        write_file(t.path + d + ".pub", sealed_pubkey_hex(t.path + d + "/validator.key"));
    }
    const std::string h32(64, 'a');
    if (run({"genesis", "--keys", t.path + "/funding", "--out", t.path + "/g.bin"}, {pass_env}) != 0 ||
        run({"validator-deposit", "prepare", "--genesis", t.path + "/g.bin", "--funding-pubkey", t.path + "/funding.pub",
             "--validator-pubkey", t.path + "/validator.pub", "--randao", h32, "--withdrawal", h32, "--change", h32,
             "--stake", "3000000000000", "--input", h32 + ":0:4000000000000", "--max-base-fee", "100", "--tip", "2",
             "--expiry", "3000", "--commission", "500", "--out", t.path + "/unsigned"}) != 0) {
        state.SkipWithError("prepare failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(t.path + "/signed");
        state.ResumeTiming();
        expect(state,
               run({"validator-deposit", "sign", "--genesis", t.path + "/g.bin", "--tx", t.path + "/unsigned", "--role",
                    "funding", "--dir", t.path + "/funding", "--out", t.path + "/signed"},
                   {pass_env}),
               0);
    }
}
BENCHMARK(BM_DepositSignSealed)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listener on 127.0.0.1 that reads every connection to its end; closed when destroyed.
struct DrainingListener {
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    DrainingListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            char buf[65536];
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                while (::read(c, buf, sizeof buf) > 0) {
                }
                ::close(c);
            }
        });
    }
    // Shut down to wake the accept, joined, and only then closed: a closed descriptor's number may
    // already belong to another socket when the thread gets back to accept().
    ~DrainingListener() {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
};

void BM_SubmitTxLoopback(benchmark::State& state) {
    DrainingListener listener;
    if (listener.port == 0) {
        state.SkipWithError("no listener");
        return;
    }
    const std::string key = "7e3a0100" + std::string(2 * 3745, 'b');
    const std::string signature = "7e3a0100" + std::string(2 * 4600, 'c');
    const std::string to = "127.0.0.1:" + std::to_string(listener.port);
    for (auto _ : state) {
        expect(state,
               run({"submit-tx", "--to", to, "--pubkey", key, "--spend", std::string(64, 'a') + ":0", "--pay",
                    std::string(64, 'd') + ":5000", "--signature", signature}),
               0);
    }
}
BENCHMARK(BM_SubmitTxLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
