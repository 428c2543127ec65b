// The p2p trace switch, each case in a child process of its own (the switch is read once per
// process): unset is off; present is on, whatever the value; a later change is ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "pelun-pos-node/src/p2p/trace.hpp"

namespace {

using pelun_pos::p2p::trace::ON;

// Runs `body` in a forked child; its return value is the child's exit status.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
}

TEST(NetTrace, SwitchFollowsPresenceReadOnce) {
    struct Row {
        const char* name;
        std::function<int()> body;
        int want;  // 1: on
    };
    const Row rows[] = {
        {"unset", [] { unsetenv("PELUN_P2P_TRACE"); return ON() ? 1 : 0; }, 0},
        {"empty value", [] { setenv("PELUN_P2P_TRACE", "", 1); return ON() ? 1 : 0; }, 1},
        {"zero", [] { setenv("PELUN_P2P_TRACE", "0", 1); return ON() ? 1 : 0; }, 1},
        {"not UTF-8", [] { setenv("PELUN_P2P_TRACE", "\xff\xfe\x80", 1); return ON() ? 1 : 0; }, 1},
        {"set after the first query",
         [] {
             unsetenv("PELUN_P2P_TRACE");
             const bool first = ON();
             setenv("PELUN_P2P_TRACE", "1", 1);
             return first == ON() && !ON() ? 0 : 1;
         },
         0},
        {"removed after the first query",
         [] {
             setenv("PELUN_P2P_TRACE", "1", 1);
             const bool first = ON();
             unsetenv("PELUN_P2P_TRACE");
             return first && ON() ? 1 : 0;
         },
         1},
    };
    for (const Row& r : rows) EXPECT_EQ(in_child(r.body), r.want) << r.name;
}

}  // namespace
