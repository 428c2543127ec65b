// `run`: the self-check, the options, the plan line and its warnings, the two safety switches, and
// the node itself. The process ends here, without running destructors: the detached metrics, RPC,
// mesh and forwarder threads still use what those destructors would tear down.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/src/io.hpp"
#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/engine/startup.hpp"
#include "pelun-pos-node/src/cli/run_options.hpp"

namespace pelun_pos {

namespace {

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

[[noreturn]] void refuse(const RunRefusal& r) {
    std::fflush(stdout);
    pelun::write_line(2, r.line);
    end_process(r.status);
}

bool has(std::span<const std::string> args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

}  // namespace

void run_cmd(std::span<const std::string> args) {
    self_check();
    if (auto r = check_required(args); !r) refuse(r.error());

    // Before any thread exists: the engine reads both switches from the environment.
    if (has(args, "--allow-finality-rewind")) ::setenv("PELUN_ALLOW_FINALITY_REWIND", "1", 1);
    if (has(args, "--no-doppelganger-check")) ::setenv("PELUN_NO_DOPPELGANGER", "1", 1);

    auto plan = plan_transport(args);
    if (!plan) refuse(plan.error());
    std::fflush(stdout);
    pelun::write_line(1, "transport: " + plan->summary);
    for (const auto& w : plan->warnings) pelun::write_line(2, "transport: WARNING " + w);

    auto config = read_config(args, *plan);
    if (!config) refuse(config.error());

    auto result = engine::run(*config);
    if (!result) {
        std::fflush(stdout);
        pelun::write_line(2, "pelun-pos: " + result.error().message);
        end_process(1);
    }
    end_process(0);
}

}  // namespace pelun_pos
