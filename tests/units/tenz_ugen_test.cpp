// TenzUGen through the server stand-in: the buffer size it chooses, every way it disables itself
// and what it prints then, and the signal path in inline mode (latency, channel order, failing
// inference, a generator without inputs).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "engine/engine.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/tenz_ugen.hpp"
#include "tests/host/param_names.hpp"

namespace {

using tenz_test::Host;
using tenz_test::TestUnit;

constexpr float echo_id = 10, fourfold_id = 11, wide_id = 12, flaky_id = 13, counter_id = 14;

class TenzUGenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in does not keep real time: a real-time unit here may wait for its worker.
        tenz_engine::engine().set_grace_ns(int64_t(20) * 1000000000);
        for (auto [id, file] : { std::pair<float, const char*> { echo_id, "echo.ts" },
                                 { fourfold_id, "fourfold.ts" },
                                 { wide_id, "wide.ts" },
                                 { flaky_id, "flaky.ts" },
                                 { counter_id, "counter.ts" } })
            ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(id), file), nullptr);
    }

    void TearDown() override { tenz_engine::engine().set_grace_ns(0); }

    std::unique_ptr<TestUnit> make(const std::vector<float>& inputs, int outputs, int block = 64,
                                   bool real_time = false) {
        return host.make_unit("TenzUGen", inputs, outputs, block, real_time);
    }

    Host host;
};

std::vector<float> ramp(size_t length) {
    std::vector<float> signal(length);
    for (size_t i = 0; i < length; ++i)
        signal[i] = static_cast<float>(i + 1);
    return signal;
}

struct SizeCase {
    float model;
    float requested;
    bool real_time;
    int32_t buffer_size;
    bool use_thread;
};

class BufferSizeChoice : public TenzUGenTest, public ::testing::WithParamInterface<SizeCase> { };

TEST_P(BufferSizeChoice, FollowsTheRequestAndTheModelMinimum) {
    const SizeCase& c = GetParam();
    // Block size 1 keeps every size here usable, so the unit gets ready.
    auto unit = make({ c.model, 0, c.requested, 0 }, 1, 1, c.real_time);
    auto* u = unit->as<TenzUGen>();
    EXPECT_TRUE(u->ready) << host.printed();
    EXPECT_EQ(u->buffer_size, c.buffer_size);
    EXPECT_EQ(u->use_thread, c.use_thread);
    EXPECT_EQ(host.rt_pool.live(), 1u); // one block: the job and both double buffers
    EXPECT_EQ(host.printed(), "");
}

INSTANTIATE_TEST_SUITE_P(
    TenzUGen, BufferSizeChoice,
    ::testing::Values(SizeCase { echo_id, -1, true, 1, false }, SizeCase { echo_id, 0, true, 1, true },
                      SizeCase { echo_id, 1, true, 1, true }, SizeCase { echo_id, 2, true, 2, true },
                      SizeCase { echo_id, 3, true, 4, true }, SizeCase { echo_id, 5, true, 8, true },
                      SizeCase { echo_id, 2048, true, 2048, true }, SizeCase { echo_id, 2049, true, 4096, true },
                      SizeCase { echo_id, 2048.9f, true, 2048, true }, SizeCase { echo_id, 2048, false, 2048, false },
                      SizeCase { fourfold_id, -1, true, 4, false }, SizeCase { fourfold_id, 0, true, 4, true },
                      SizeCase { fourfold_id, 2, true, 4, true }, SizeCase { fourfold_id, 3, true, 4, true },
                      SizeCase { fourfold_id, 5, true, 8, true }),
    [](const ::testing::TestParamInfo<SizeCase>& p) {
        return tenz_test::param_name(p.index, p.param.model == echo_id ? "echo" : "fourfold", p.param.requested,
                                     p.param.real_time ? "realtime" : "offline");
    });

struct DisabledCase {
    const char* name;
    std::vector<float> inputs;
    int outputs;
    int block;
    const char* printed;
    bool keeps_buffers;
};

void PrintTo(const DisabledCase& c, std::ostream* os) { *os << c.name; }

class DisabledAtConstruction : public TenzUGenTest, public ::testing::WithParamInterface<DisabledCase> { };

TEST_P(DisabledAtConstruction, SaysWhyAndPlaysSilence) {
    const DisabledCase& c = GetParam();
    auto unit = make(c.inputs, c.outputs, c.block);
    auto* u = unit->as<TenzUGen>();
    EXPECT_EQ(host.take_printed(), c.printed);
    EXPECT_TRUE(u->mDone);
    EXPECT_FALSE(u->ready);
    EXPECT_EQ(u->mCalcFunc, &TenzUGen::clear);
    for (int k = 0; k < c.outputs; ++k)
        EXPECT_EQ(unit->output(k)[0], 0.0f) << "output " << k;
    unit->run();
    for (int k = 0; k < c.outputs; ++k)
        for (int i = 0; i < c.block; ++i)
            ASSERT_EQ(unit->output(k)[i], 0.0f) << "output " << k << " sample " << i;
    EXPECT_EQ(host.take_printed(), "");
    if (c.keeps_buffers) {
        EXPECT_EQ(host.rt_pool.live(), 1u);
    } else {
        EXPECT_EQ(host.rt_pool.total_allocs(), 0u);
    }
    unit->destroy();
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    TenzUGen, DisabledAtConstruction,
    ::testing::Values(
        DisabledCase { "UnknownModel",
                       { 999, 0, 64, 0 },
                       1,
                       64,
                       "TenzBackend: id 999 not found\nTenzBackend: model 999 not found\n",
                       false },
        DisabledCase { "NanModelId",
                       { NAN, 0, 64, 0 },
                       1,
                       64,
                       "TenzBackend: model id nan is not an id from 0 to 65535; disabling\n",
                       false },
        DisabledCase { "NegativeModelId",
                       { -1e10f, 0, 64, 0 },
                       1,
                       64,
                       "TenzBackend: model id -1e+10 is not an id from 0 to 65535; disabling\n",
                       false },
        // Cut toward zero like every id: a unit and the setting units beside it name the same model.
        DisabledCase { "FractionAboveMinusOneIsIdZero",
                       { -0.5f, 0, 64, 0 },
                       1,
                       64,
                       "TenzBackend: id 0 not found\nTenzBackend: model 0 not found\n",
                       false },
        DisabledCase { "ModelIdBeyondTheTable",
                       { 65536, 0, 64, 0 },
                       1,
                       64,
                       "TenzBackend: model id 65536 is not an id from 0 to 65535; disabling\n",
                       false },
        // One line each, with the index as given.
        DisabledCase { "UnknownMethod", { echo_id, 7, 64, 0 }, 1, 64, "TenzBackend: method 7 not found\n", false },
        DisabledCase { "NegativeMethod", { echo_id, -1, 64, 0 }, 1, 64, "TenzBackend: method -1 not found\n", false },
        DisabledCase { "MethodBeyondSixteenBits",
                       { echo_id, 65536, 64, 0 },
                       1,
                       64,
                       "TenzBackend: method 65536 not found\n",
                       false },
        DisabledCase { "BlockLargerThanBuffer",
                       { echo_id, 0, 64, 0 },
                       1,
                       128,
                       "TenzBackend: blockSize(128) larger than model bufferSize(64), disabling\n",
                       false },
        DisabledCase { "MissingAudioInput",
                       { echo_id, 0, 64 },
                       1,
                       64,
                       "TenzBackend: method forward takes 1 audio inputs, the unit has 0; disabling\n",
                       false },
        DisabledCase { "ExtraAudioInput",
                       { echo_id, 0, 64, 0, 0 },
                       1,
                       64,
                       "TenzBackend: method forward takes 1 audio inputs, the unit has 2; disabling\n",
                       false },
        DisabledCase { "ExtraOutput",
                       { echo_id, 0, 64, 0 },
                       2,
                       64,
                       "TenzBackend: method forward gives 1 outputs, the unit has 2; disabling\n",
                       false },
        DisabledCase { "BothCountsWrong",
                       { echo_id, 1, 64, 0 },
                       1,
                       64,
                       "TenzBackend: method swap takes 2 audio inputs, the unit has 1; disabling\n"
                       "TenzBackend: method swap gives 2 outputs, the unit has 1; disabling\n",
                       false },
        DisabledCase { "NoBufferSizeInput",
                       { echo_id, 0 },
                       1,
                       64,
                       "TenzBackend: TenzUGen needs 3 inputs before its audio inputs, the unit has 2; disabling\n",
                       false },
        DisabledCase { "BufferBeyondTheLargestPowerOfTwo",
                       { echo_id, 0, 1.5e9f, 0 },
                       1,
                       64,
                       "TenzBackend: bufferSize(1500000000) larger than the largest supported (1073741824), "
                       "disabling\n",
                       false },
        DisabledCase { "BufferBeyondTheIntegerRange",
                       { echo_id, 0, 1e12f, 0 },
                       1,
                       64,
                       "TenzBackend: bufferSize(2147483647) larger than the largest supported (1073741824), "
                       "disabling\n",
                       false },
        DisabledCase { "BufferTooLargeForItsChannels",
                       { echo_id, 1, 1073741824.0f, 0, 0 },
                       2,
                       64,
                       "TenzBackend: bufferSize(1073741824) too large for 2 channels, disabling\n",
                       false }),
    [](const ::testing::TestParamInfo<DisabledCase>& p) { return std::string(p.param.name); });

TEST_F(TenzUGenTest, ExhaustedPoolDisablesTheUnit) {
    host.rt_pool.fail_after(0);
    auto unit = make({ echo_id, 0, 64, 0 }, 1);
    EXPECT_EQ(host.take_printed(), "Tenz: alloc failed, increase server's RT memory (e.g. via ServerOptions)\n");
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_TRUE(unit->unit()->mDone);
    EXPECT_EQ(unit->unit()->mCalcFunc, &TenzUGen::clear);
    // Downstream constructors read the first sample: it must not be left as it was.
    EXPECT_EQ(unit->output(0)[0], 0.0f);
    unit->destroy();
    EXPECT_EQ(host.rt_pool.live(), 0u);
    EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
    host.rt_pool.fail_after(1);
    auto ready = make({ echo_id, 0, 64, 0 }, 1);
    EXPECT_TRUE(ready->as<TenzUGen>()->ready) << host.printed();
}

struct LatencyCase {
    float model;
    float requested;
    bool real_time;
    long latency;
};

class InlineLatency : public TenzUGenTest, public ::testing::WithParamInterface<LatencyCase> { };

TEST_P(InlineLatency, OutputIsTheInputDelayedByBufferMinusBlock) {
    const LatencyCase& c = GetParam();
    auto unit = make({ c.model, 0, c.requested, 0 }, 1, 64, c.real_time);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    ASSERT_FALSE(unit->as<TenzUGen>()->use_thread);
    const int blocks = 3 * 2048 / 64;
    // An impulse at input sample 0 comes out at the latency; a ramp behind it shows that every
    // later sample follows in order.
    std::vector<float> in = ramp(blocks * 64);
    in[0] = 1.0f;
    auto out = tenz_test::render(*unit, 3, { in }, blocks);
    EXPECT_EQ(tenz_test::first_nonzero(out[0]), c.latency);
    for (size_t t = static_cast<size_t>(c.latency); t < out[0].size(); ++t)
        ASSERT_EQ(out[0][t], in[t - c.latency]) << "sample " << t;
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, InlineLatency,
                         ::testing::Values(LatencyCase { echo_id, 2048, false, 1984 }, // offline
                                           LatencyCase { echo_id, 64, false, 0 },
                                           LatencyCase { echo_id, 256, false, 192 },
                                           // A negative request runs inline on a real-time server too
                                           // (there on a worker, within the grace).
                                           LatencyCase { wide_id, -1, true, 192 }),
                         [](const ::testing::TestParamInfo<LatencyCase>& p) {
                             return tenz_test::param_name(p.index, p.param.requested,
                                                          p.param.real_time ? "realtime" : "offline");
                         });

// Sixteen real-time units that name a missing model: the console prints each of their two lines
// ten times and counts the rest, instead of burying the post window. (A window is a second long;
// should one end inside the loop, the counts still add up.)
TEST_F(TenzUGenTest, ManyRealTimeUnitsWithOneFaultAreCutToTheRateLimit) {
    tenz_console::console().flush();
    host.take_printed();
    std::vector<std::unique_ptr<TestUnit>> units;
    for (int k = 0; k < 16; ++k)
        units.push_back(make({ 999, 0, 64, 0 }, 1, 64, true));
    tenz_console::console().flush();
    std::istringstream printed(host.take_printed());
    for (const std::string text : { "TenzBackend: id 999 not found", "TenzBackend: model 999 not found" }) {
        const std::string summary_end = " more lines like this suppressed: " + text;
        size_t whole = 0, counted = 0, summaries = 0;
        printed.clear();
        printed.seekg(0);
        for (std::string line; std::getline(printed, line);) {
            if (line == text)
                ++whole;
            const size_t end = line.rfind(summary_end);
            if (line.rfind("TenzBackend: ", 0) == 0 && end != std::string::npos
                && end + summary_end.size() == line.size()) {
                counted += std::stoul(line.substr(13, end - 13));
                ++summaries;
            }
        }
        EXPECT_GE(whole, 10u) << text;
        EXPECT_GE(summaries, 1u) << text;
        EXPECT_EQ(whole + counted, 16u) << text;
    }
}

TEST_F(TenzUGenTest, ChannelsKeepTheirOrderThroughTheModel) {
    auto unit = make({ echo_id, 1, 64, 0, 0 }, 2);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    std::vector<float> left = ramp(256), right = ramp(256);
    for (float& s : right)
        s = -s;
    // The method exchanges its two channels.
    auto out = tenz_test::render(*unit, 3, { left, right }, 4);
    EXPECT_EQ(out[0], right);
    EXPECT_EQ(out[1], left);
}

TEST_F(TenzUGenTest, FailingInferencePlaysSilenceForThatBuffer) {
    auto unit = make({ flaky_id, 0, 64, 0 }, 1);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    std::vector<float> in = ramp(4 * 64);
    auto out = tenz_test::render(*unit, 3, { in }, 4);
    // The model answers the first buffer only; each failed buffer after it is silence, not the
    // last answer again (which a model failing now and then would turn into a buzz).
    for (size_t t = 0; t < out[0].size(); ++t)
        ASSERT_EQ(out[0][t], t < 64 ? in[t] : 0.0f) << "sample " << t;
    EXPECT_EQ(host.printed(), "");
}

TEST_F(TenzUGenTest, GeneratorWithoutInputsRunsAtEveryFullBuffer) {
    auto unit = make({ counter_id, 0, 256 }, 1);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    auto out = tenz_test::render(*unit, 3, {}, 16);
    // Each buffer of 256 counts 1 to 256, published after 256 samples: 192 samples late.
    for (size_t t = 0; t < out[0].size(); ++t) {
        const float expected = t < 192 ? 0.0f : static_cast<float>((t - 192) % 256 + 1);
        ASSERT_EQ(out[0][t], expected) << "sample " << t;
    }
}

TEST_F(TenzUGenTest, IndexInputsAreReadOnceAtConstruction) {
    auto unit = make({ echo_id, 0, 64, 0 }, 1);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    unit->set_input(0, 999);
    unit->set_input(1, 7);
    unit->set_input(2, 4096);
    auto out = tenz_test::render(*unit, 3, { ramp(128) }, 2);
    EXPECT_EQ(out[0], ramp(128));
    EXPECT_EQ(host.printed(), "");
}

// A constant or control-rate input is one value in the server, not a block: the unit holds it.
TEST_F(TenzUGenTest, NonAudioInputIsHeldOverTheBlock) {
    auto unit = make({ echo_id, 0, 64, 0.5f }, 1);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    unit->set_input_rate(3, calc_ScalarRate);
    // Only the first sample is the input's value; what follows it is not the unit's to read.
    for (int i = 1; i < 64; ++i)
        unit->input(3)[i] = 91.28f;
    unit->run();
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(unit->output(0)[i], 0.5f) << "sample " << i;
}

// A reload under the unit's id that takes its method away, or changes its counts, silences the
// unit with one line; a later reload that brings the method back lets it play again.
TEST_F(TenzUGenTest, ReloadThatNoLongerFitsSilencesTheUnitUntilAFittingOne) {
    constexpr uint16_t id = 20;
    ASSERT_NE(tenz_test::load_unit_model(host, id, "echo.ts"), nullptr);
    auto unit = make({ id, 1, 64, 0, 0 }, 2); // swap: two channels in, two out
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    const std::vector<float> left(64, 1.0f), right(64, 2.0f);
    EXPECT_EQ(tenz_test::render(*unit, 3, { left, right }, 1)[0], right);

    // What the unit's worker prints reaches the console from the engine's printer: taken after
    // each render, before a load's own messages are dropped.
    std::string printed;
    auto take = [&] {
        tenz_console::console().drain();
        printed += host.take_printed();
    };
    for (const char* file : { "wide.ts", "counter.ts" }) {
        ASSERT_NE(tenz_test::load_unit_model(host, id, file), nullptr);
        auto out = tenz_test::render(*unit, 3, { left, right }, 2);
        EXPECT_EQ(out[0], std::vector<float>(128, 0.0f)) << file;
        EXPECT_EQ(out[1], std::vector<float>(128, 0.0f)) << file;
        take();
    }
    ASSERT_NE(tenz_test::load_unit_model(host, id, "echo.ts"), nullptr);
    EXPECT_EQ(tenz_test::render(*unit, 3, { left, right }, 1)[1], left);
    take();
    // The unit finds its method by name: neither Wide nor Counter has a swap. The unit was silent
    // already at the second reload, so one line only.
    EXPECT_EQ(printed,
              "TenzBackend: model 20 method swap no longer fits its unit (the model has no method swap now), "
              "playing silence\n"
              "TenzBackend: model 20 method swap fits its unit again\n");
}

} // namespace
