// The commands on a registry that starts empty: automatic ids and the all-models reports. This
// is a program of its own because the registry of a process never forgets a model.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "registry/model_registry.hpp"
#include "tests/commands/fixture_models.hpp"
#include "tests/host/host.hpp"

namespace {

using tenz_test::OscArgs;

std::string query_capturing_stdout(tenz_test::Host& host, const std::vector<char>& args) {
    std::ostringstream captured;
    std::streambuf* previous = std::cout.rdbuf(captured.rdbuf());
    host.send_command("/tenz_query", args);
    std::cout.rdbuf(previous);
    return captured.str();
}

TEST(CommandsOnAnEmptyRegistry, AutomaticIdsCountFromZeroAndTheReportsListEveryModelInIdOrder) {
    tenz_test::Host host;
    EXPECT_EQ(query_capturing_stdout(host, OscArgs().bytes()), "\n");

    // A failed automatic load leaves its id to the next one.
    const std::string missing = tenz_test::scratch_path("no_such_model.ts");
    host.send_command("/tenz_load", OscArgs().i(-1).s(missing).bytes());
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: loading " + missing + "\nERROR: TenzBackend can't load model " + missing + "\n");

    const std::string gain = tenz_test::fixture_model("gain");
    const std::string encoder = tenz_test::fixture_model("encoder");
    host.send_command("/tenz_load", OscArgs().i(-1).s(gain).bytes());
    host.send_command("/tenz_load", OscArgs().i(-1).s(encoder).bytes());
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: loading " + gain + "\nTenzBackend: loaded " + gain + "\nTenzBackend: loading " + encoder
                  + "\nTenzBackend: loaded " + encoder + "\n");
    ASSERT_NE(model_registry.get(0, false), nullptr);
    ASSERT_NE(model_registry.get(1, false), nullptr);
    EXPECT_EQ(model_registry.get(0, false)->modelPath, gain);
    EXPECT_EQ(model_registry.get(1, false)->modelPath, encoder);

    const std::string all = tenz_test::gain_report(0, gain) + tenz_test::encoder_report(1, encoder);
    EXPECT_EQ(query_capturing_stdout(host, OscArgs().bytes()), all + "\n");
    // A text is no id, not even one meaning all models.
    EXPECT_EQ(query_capturing_stdout(host, OscArgs().s("0").bytes()), "");
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: tenz_query: model id \"0\" is not an id from 0 to 65535, nor -1 for all models\n");

    const std::string info = tenz_test::scratch_path("all.yaml");
    EXPECT_EQ(query_capturing_stdout(host, OscArgs().i(-1).s(info).bytes()), "");
    EXPECT_EQ(tenz_test::read_file(info), all);
    EXPECT_EQ(host.take_printed(), "");
    EXPECT_EQ(host.rt_pool.live(), 0u);
}

} // namespace
