// The dispatcher's keystore opt-in and its refusal of non-UTF-8 arguments, seen from inside the
// process (the black-box test covers the rest of dispatch).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelun-pos-node/src/cli/cli.hpp"
#include "pelun-pos-node/src/keys.hpp"

namespace {

int run_main(std::vector<std::string> args, std::string* out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int status = pelun_pos::main(static_cast<int>(args.size()), argv.data());
    *out = testing::internal::GetCapturedStdout();
    return status;
}

// One test, in order: the flag is process-wide and never cleared.
TEST(CliDispatch, PlaintextOptIn) {
    std::string out;
    EXPECT_FALSE(pelun_pos::keys::PLAINTEXT_OPT_IN.load());

    // A non-UTF-8 argument stops everything before the opt-in scan.
    EXPECT_EQ(run_main({"pelun-pos", "selfcheck", "--allow-plaintext-keystore", "\xFF"}, &out), 2);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(pelun_pos::keys::PLAINTEXT_OPT_IN.load());

    // Only the exact text counts.
    EXPECT_EQ(run_main({"pelun-pos", "selfcheck", "--allow-plaintext-keystore=1", "--ALLOW-PLAINTEXT-KEYSTORE",
                        "--allow-plaintext"},
                       &out),
              0);
    EXPECT_EQ(out, "self-check passed\n");
    EXPECT_FALSE(pelun_pos::keys::PLAINTEXT_OPT_IN.load());

    EXPECT_EQ(run_main({"pelun-pos", "selfcheck", "x", "--allow-plaintext-keystore"}, &out), 0);
    EXPECT_EQ(out, "self-check passed\n");
    EXPECT_TRUE(pelun_pos::keys::PLAINTEXT_OPT_IN.load());
}

}  // namespace
