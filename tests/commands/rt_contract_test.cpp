// What the real-time thread does inside a command function and its record's clean-up: with the
// checker linked in, every heap call, mutex lock and thread start or join made on the calling
// thread while it reads the arguments, builds the record, hands it over or frees it is counted,
// and there must be none, whether the command is handed over, refused for its arguments or finds
// the pool full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/host.hpp"
#include "tests/rtcheck/rt_check.hpp"
#include "units/rt_scope.hpp"

namespace {

using tenz_test::OscArgs;

struct CommandCase {
    const char* name;
    const char* command;
    std::vector<char> args;
    bool pool_full;
    size_t handed_over;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

const CommandCase command_cases[] = {
    { "Load", "/tenz_load", OscArgs().i(3).s("/m/a.ts").s("/i/a.yaml").bytes(), false, 1 },
    { "LoadWithoutPath", "/tenz_load", OscArgs().i(3).bytes(), false, 0 },
    { "LoadPoolFull", "/tenz_load", OscArgs().i(3).s("/m/a.ts").bytes(), true, 0 },
    { "Query", "/tenz_query", OscArgs().i(-1).s("/i/all.yaml").bytes(), false, 1 },
    { "QueryPoolFull", "/tenz_query", OscArgs().i(0).bytes(), true, 0 },
    { "SetValues", "/tenz_set", OscArgs().i(3).i(0).s("0.5").i(7).f(0.25f).bytes(), false, 1 },
    { "SetWithoutValue", "/tenz_set", OscArgs().i(3).i(0).bytes(), false, 0 },
    { "SetPoolFull", "/tenz_set", OscArgs().i(3).i(0).f(1.0f).bytes(), true, 0 },
};

class CommandContract : public ::testing::TestWithParam<CommandCase> { };

TEST_P(CommandContract, CommandAndCleanUpNeitherAllocateNorLockNorStartThreads) {
    const CommandCase& c = GetParam();
    tenz_test::Host host;
    // A real-time server's: an offline render's one thread may wait, and its refusals are printed
    // at once so that they keep their place on its console.
    host.world()->mRealTime = true;
    // Recorded only: the second stage runs on the non-real-time thread, not here.
    host.run_async = false;
    if (c.pool_full)
        host.rt_pool.fail_after(0);
    const tenz_test::CommandDef* def = host.command(c.command);
    ASSERT_NE(def, nullptr);
    tenz_rt_check_reset();
    for (int round = 0; round < 3; ++round) {
        sc_msg_iter args(static_cast<int>(c.args.size()), c.args.data());
        RtScope scope;
        def->func(host.world(), def->user_data, &args, nullptr);
    }
    ASSERT_EQ(host.async_calls.size(), 3 * c.handed_over) << host.printed();
    for (const tenz_test::AsyncCall& call : host.async_calls) {
        RtScope scope;
        call.cleanup(host.world(), call.cmd_data);
    }
    const TenzRtCounts counts = tenz_rt_check_counts();
    EXPECT_EQ(counts.scopes, 3 + host.async_calls.size());
    EXPECT_EQ(counts.heap, 0u);
    EXPECT_EQ(counts.mutex, 0u);
    EXPECT_EQ(counts.threads, 0u);
    EXPECT_EQ(host.rt_pool.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllCommands, CommandContract, ::testing::ValuesIn(command_cases),
                         [](const ::testing::TestParamInfo<CommandCase>& p) { return std::string(p.param.name); });

} // namespace
