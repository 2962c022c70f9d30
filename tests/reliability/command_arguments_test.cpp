// Numeric command arguments that no 32-bit integer holds. A client may send any float where an
// id or index is expected; converting one outside the int range to int is undefined behaviour
// (UndefinedBehaviorSanitizer stops the test there), so the command must decide what such an
// argument means before converting it. Whatever it decides, it must leave no record behind and
// reach the server's machinery with a record or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "tests/host/host.hpp"

namespace {

using tenz_test::Host;
using tenz_test::OscArgs;

struct Case {
    const char* name;
    const char* command;
    int position; // which argument gets the float
};

// Names the case in test output instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutOfRangeNumber : public ::testing::TestWithParam<Case> { };

TEST_P(OutOfRangeNumber, IsReadWithoutUndefinedBehaviour) {
    const Case c = GetParam();
    const float values[] = { 3.0e9f,
                             -3.0e9f,
                             1.0e38f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN() };
    Host host;
    host.run_async = false;
    for (float value : values) {
        OscArgs args;
        for (int k = 0; k < 3; ++k) {
            if (k == c.position)
                args.f(value);
            else if (k == 1 && std::string(c.command) == "/tenz_load")
                args.s("/nonexistent/model.ts");
            else if (k == 2)
                args.s("0.5");
            else
                args.i(0);
        }
        host.send_command(c.command, args.bytes());
        SCOPED_TRACE(value);
        for (auto& call : host.async_calls)
            call.cleanup(host.world(), call.cmd_data);
        host.async_calls.clear();
        EXPECT_EQ(host.rt_pool.live(), 0u);
        EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutOfRangeNumber,
                         ::testing::Values(Case { "LoadId", "/tenz_load", 0 }, Case { "QueryId", "/tenz_query", 0 },
                                           Case { "SetId", "/tenz_set", 0 }, Case { "SetIndex", "/tenz_set", 1 }),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace

namespace {

// An OSC argument list written out byte by byte: type tags, then the arguments.
std::vector<char> raw(std::initializer_list<int> bytes) {
    std::vector<char> out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

// A blob where a number is expected: the server SDK's geti steps over it with skipb, which
// counts the argument, and then counts it again, so that the next type tag no longer belongs to
// the bytes read next. The command must read past a blob itself. (With other arguments after
// the blob, the miscount has skipb take a blob length from the bytes of a double and move the
// reader about two gigabytes away; the command fuzzer found it that way.)
TEST(BlobArgument, WhereAnIdIsExpectedLeavesTheFollowingPathReadable) {
    Host host;
    host.run_async = false;
    // ",bs" ; blob of 3 bytes "abc" ; "m.ts"
    host.send_command("/tenz_load",
                      raw({ ',', 'b', 's', 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 'm', '.', 't', 's', 0, 0, 0, 0 }));
    // A blob is no id, so nothing is loaded; the line is the id's, not "needs a path", only
    // because the path after the blob was read.
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: tenz_load: model id (an OSC 'b' argument) is not an id from 0 to "
              "65535, nor -1 for a free one; nothing loaded\n");
    EXPECT_TRUE(host.async_calls.empty());
}

} // namespace
