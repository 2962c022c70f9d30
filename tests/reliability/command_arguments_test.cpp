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

class OutOfRangeNumber : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfRangeNumber, IsReadWithoutUndefinedBehaviour) {
    const Case c = GetParam();
    const float values[] = { 3.0e9f, -3.0e9f, 1.0e38f, std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN() };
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
        EXPECT_EQ(host.nrt_pool.live(), 0u);
        EXPECT_EQ(host.nrt_pool.bad_frees(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutOfRangeNumber,
                         ::testing::Values(Case { "LoadId", "/tenz_load", 0 }, Case { "QueryId", "/tenz_query", 0 },
                                           Case { "SetId", "/tenz_set", 0 }, Case { "SetIndex", "/tenz_set", 1 }),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
