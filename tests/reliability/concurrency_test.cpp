// Threads meeting on one model, as they do in a running server: an audio thread runs threaded
// TenzUGens (each with its worker), a TenzSet and a TenzGet, while the non-real-time thread
// reloads the model under its id and writes its setting with "/tenz_set". Under
// ThreadSanitizer this shows the races; in any build, what the units play and print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "tests/host/host.hpp"
#include "tests/host/scripted_models.hpp"

namespace {

using tenz_test::Host;
using tenz_test::OscArgs;
using tenz_test::TestUnit;

// A model of the set "soak" of tests/models/ ("SoakGain" or "SoakDrive"), scripted on first use.
std::string soak_model(const std::string& name) {
    static const std::string dir = tenz_test::scripted_models("soak");
    return dir + "/" + name + ".ts";
}

// Lines that the reloads and settings of this test may print; anything else is a failure.
bool expected_line(const std::string& line) {
    for (const char* prefix : { "TenzBackend: loading ", "TenzBackend: loaded " })
        if (line.rfind(prefix, 0) == 0)
            return true;
    return line.empty();
}

std::vector<std::string> unexpected_lines(const std::string& printed) {
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
        if (!expected_line(line))
            lines.push_back(line);
    return lines;
}

void load(Host& host, int id, const std::string& path) {
    host.send_command("/tenz_load", OscArgs().i(id).s(path).bytes());
}

struct Case {
    const char* name;
    int reloads;
    int sets;
};

// Names the case in test output instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ModelSharedAcrossThreads : public ::testing::TestWithParam<Case> { };

TEST_P(ModelSharedAcrossThreads, UnitsPlayOnWhileTheModelReloadsAndItsSettingIsWritten) {
    const Case c = GetParam();
    Host host;
    // The stand-in does not keep real time; a unit waits for its worker rather than keep time.
    tenz_engine::engine().set_grace_ns(int64_t(20) * 1000000000);
    // The registry lives as long as the process: a program run by hand plays every case in one, so
    // each case starts from a free id (a load of the file id 7 already holds says so instead).
    host.send_command("/tenz_free", OscArgs().i(7).bytes());
    host.take_printed();
    load(host, 7, soak_model("SoakGain"));
    ASSERT_EQ(unexpected_lines(host.take_printed()), std::vector<std::string> {});

    // Threaded units at block 64: a join and a new worker every call (64) or every fourth (256).
    std::vector<std::unique_ptr<TestUnit>> players;
    for (float size : { 64.0f, 256.0f, 64.0f })
        players.push_back(host.make_unit("TenzUGen", { 7, 0, size, 0.25f }, 1, 64, true));
    auto setter = host.make_unit("TenzSet", { 7, 0, 0.3f }, 0, 64, true);
    auto getter = host.make_unit("TenzGet", { 7, 0 }, 1, 64, true);
    for (auto& player : players)
        ASSERT_FALSE(player->unit()->mDone) << host.printed();

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finite { true }, in_range { true };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread audio([&] {
        // Bounded by count and time; ends early once the other thread is done.
        for (int block = 0; block < 200000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++block) {
            for (auto& player : players) {
                player->run();
                if (!std::isfinite(player->output(0)[0]) || !std::isfinite(player->output(0)[63]))
                    finite = false;
            }
            setter->set_input(2, block % 2 ? 0.3f : 0.7f);
            setter->run();
            getter->run();
            const float value = getter->output(0)[0];
            if (!(value >= 0.0f && value <= 1.0f))
                in_range = false;
            blocks.fetch_add(1);
        }
    });
    for (int k = 0; k < c.reloads || k < c.sets; ++k) {
        if (k < c.reloads)
            load(host, 7, soak_model(k % 2 ? "SoakGain" : "SoakDrive"));
        if (k < c.sets)
            host.send_command("/tenz_set", OscArgs().i(7).i(0).s(k % 2 ? "0.25" : "0.75").bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    audio.join();

    EXPECT_GT(blocks.load(), 0);
    EXPECT_TRUE(finite.load());
    EXPECT_TRUE(in_range.load()) << "TenzGet read a value outside the setting's range";
    EXPECT_EQ(unexpected_lines(host.take_printed()), std::vector<std::string> {});
    players.clear();
    setter.reset();
    getter.reset();
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_EQ(host.nrt_pool.live(), 0u);
    EXPECT_EQ(host.rt_pool.bad_frees() + host.nrt_pool.bad_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Interleavings, ModelSharedAcrossThreads,
                         ::testing::Values(Case { "Reloads", 40, 0 }, Case { "Settings", 0, 200 },
                                           Case { "ReloadsAndSettings", 40, 200 }),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

} // namespace
