// Units on one model are voices of it: each keeps the model's state for itself, every setting
// reaches all of them, and a reload gives each the new model's state. The fixture model counts
// its buffers in a buffer tensor and outputs input * gain + 1000 * count + 100 * step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "console/console.hpp"
#include "engine/engine.hpp"
#include "tests/units/unit_fixture.hpp"
#include "registry/model_registry.hpp"
#include "units/tenz_ugen.hpp"

namespace {

using tenz_test::Host;
using tenz_test::TestUnit;

constexpr uint16_t voiced_id = 60;

// What one buffer of the fixture played: its count and the step of the file it came from.
struct Played {
    int count;
    int step;
    bool operator==(const Played& other) const { return count == other.count && step == other.step; }
};

// Each buffer of `signal` whose first sample comes `latency` samples (modulo the buffer) after
// the start, silence left out. The input is 1 at gain 1 until a test changes the gain.
std::vector<Played> played(const std::vector<float>& signal, size_t latency, size_t buffer) {
    std::vector<Played> found;
    for (size_t at = latency % buffer; at < signal.size(); at += buffer) {
        const int value = static_cast<int>(signal[at]);
        if (value != 0)
            found.push_back(Played { value / 1000, value % 1000 / 100 });
    }
    return found;
}

struct VoiceCase {
    const char* name;
    bool real_time;
    int buffer; // requested; threaded in real time
};

class Voices : public ::testing::TestWithParam<VoiceCase> {
protected:
    void SetUp() override {
        // The stand-in does not keep real time: a real-time unit here may wait for its worker.
        tenz_engine::engine().set_grace_ns(int64_t(20) * 1000000000);
        host.world()->mRealTime = GetParam().real_time;
        ASSERT_NE(tenz_test::load_unit_model(host, voiced_id, "voiced.ts"), nullptr);
    }
    void TearDown() override { tenz_engine::engine().set_grace_ns(0); }

    std::unique_ptr<TestUnit> make() {
        const VoiceCase& c = GetParam();
        return host.make_unit("TenzUGen", { voiced_id, 0, static_cast<float>(c.buffer), 0 }, 1, 64, c.real_time);
    }
    // Blocks of `blocks` calls for each unit in turn, `rounds` times: the units' buffers
    // alternate, as the server runs synths one after another in every block.
    void play(std::vector<TestUnit*> units, int blocks, int rounds, std::vector<std::vector<float>>& out) {
        out.resize(units.size());
        for (int r = 0; r < rounds; ++r)
            for (size_t u = 0; u < units.size(); ++u) {
                auto part = tenz_test::render(*units[u], 3, { std::vector<float>(64 * blocks, 1.0f) }, blocks);
                out[u].insert(out[u].end(), part[0].begin(), part[0].end());
            }
    }
    size_t latency() const {
        const VoiceCase& c = GetParam();
        return c.real_time ? 2 * c.buffer - 64 : c.buffer - 64;
    }
    size_t blocks_per_buffer() const { return static_cast<size_t>(GetParam().buffer / 64); }

    Host host;
};

TEST_P(Voices, EachUnitCountsItsOwnBuffers) {
    auto a = make(), b = make();
    ASSERT_TRUE(a->as<TenzUGen>()->ready && b->as<TenzUGen>()->ready) << host.printed();
    std::vector<std::vector<float>> out;
    play({ a.get(), b.get() }, static_cast<int>(blocks_per_buffer()), 6, out);
    const std::vector<Played> expected { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 } };
    for (const auto& signal : out) {
        std::vector<Played> seen = played(signal, latency(), static_cast<size_t>(GetParam().buffer));
        ASSERT_GE(seen.size(), expected.size());
        seen.resize(expected.size());
        EXPECT_EQ(seen, expected);
    }
}

TEST_P(Voices, ASettingReachesEveryVoiceBeforeItsNextBuffer) {
    auto a = make(), b = make();
    ASSERT_TRUE(a->as<TenzUGen>()->ready && b->as<TenzUGen>()->ready) << host.printed();
    const int blocks = static_cast<int>(blocks_per_buffer());
    std::vector<std::vector<float>> before, after;
    play({ a.get(), b.get() }, blocks, 3, before);
    host.send_command("/tenz_set", tenz_test::OscArgs().i(voiced_id).i(0).s("2.5").bytes());
    play({ a.get(), b.get() }, blocks, 4, after);
    for (const auto& signal : after) {
        // The buffers handed over after the write play the input (1) at gain 2.5.
        EXPECT_FLOAT_EQ(std::fmod(signal.back(), 100.0f), 2.5f);
    }
}

TEST_P(Voices, AReloadGivesEveryVoiceTheNewModelsState) {
    auto a = make(), b = make();
    ASSERT_TRUE(a->as<TenzUGen>()->ready && b->as<TenzUGen>()->ready) << host.printed();
    const int blocks = static_cast<int>(blocks_per_buffer());
    constexpr int rounds = 40;
    std::vector<std::vector<float>> before, after;
    play({ a.get(), b.get() }, blocks, 5, before);
    // Another file under the same id: its count steps by 2, from nothing.
    ASSERT_NE(tenz_test::load_unit_model(host, voiced_id, "voiced_twice.ts"), nullptr);
    play({ a.get(), b.get() }, blocks, rounds, after);
    for (const auto& signal : after) {
        std::vector<Played> seen = played(signal, latency(), static_cast<size_t>(GetParam().buffer));
        // Past the crossfade only the new file plays: counts 2 apart, and as many as the voice
        // has played since the reload (the buffer still in flight at it may have been the old
        // file's), not continuing from the old count.
        ASSERT_GE(seen.size(), 5u);
        for (size_t k = seen.size() - 5; k + 1 < seen.size(); ++k) {
            EXPECT_EQ(seen[k].step, 2);
            EXPECT_EQ(seen[k + 1].count - seen[k].count, 2);
        }
        EXPECT_GE(seen.back().count, 2 * (rounds - 1));
        EXPECT_LE(seen.back().count, 2 * rounds);
    }
}

// A reload under playing units crossfades each from the old model to the new one over the
// policy's 20 ms: both run for the fade, and no sample steps further than the ramp does.
TEST_P(Voices, AReloadCrossfadesFromTheOldModelToTheNewOne) {
    constexpr uint16_t level_id = 61;
    ASSERT_NE(tenz_test::load_unit_model(host, level_id, "level_one.ts"), nullptr);
    const VoiceCase& c = GetParam();
    auto unit = host.make_unit("TenzUGen", { level_id, 0, static_cast<float>(c.buffer), 0 }, 1, 64, c.real_time);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    const int blocks = static_cast<int>(blocks_per_buffer());
    std::vector<std::vector<float>> before, after;
    play({ unit.get() }, blocks, 4, before);
    ASSERT_EQ(before[0].back(), 1.0f);
    ASSERT_NE(tenz_test::load_unit_model(host, level_id, "level_zero.ts"), nullptr);
    play({ unit.get() }, blocks, 40, after);
    std::vector<float> signal = before[0];
    signal.insert(signal.end(), after[0].begin(), after[0].end());
    const double rate = host.world()->mSampleRate;
    const float ramp_step = static_cast<float>(1000.0 / (20.0 * rate));
    float largest_step = 0.0f;
    size_t fading = 0;
    for (size_t i = before[0].size() - 1; i + 1 < signal.size(); ++i) {
        largest_step = std::max(largest_step, std::fabs(signal[i + 1] - signal[i]));
        fading += signal[i + 1] > 0.0f && signal[i + 1] < 1.0f;
    }
    EXPECT_LE(largest_step, ramp_step * 1.01f);
    EXPECT_EQ(signal.back(), 0.0f);
    // The fade lasts its 20 ms, give or take a sample.
    EXPECT_NEAR(static_cast<double>(fading), 0.02 * rate, 1.0);
}

// A reload that comes while the last one still fades (a file saved twice in quick succession)
// must not restart the fade from the voice being faded to: the old voice's share would vanish in
// one sample. The voice fades to the first file, then on to the second, and the fades end.
TEST_P(Voices, AReloadDuringAFadeFadesOnWithoutAStep) {
    constexpr uint16_t level_id = 62;
    ASSERT_NE(tenz_test::load_unit_model(host, level_id, "level_one.ts"), nullptr);
    const VoiceCase& c = GetParam();
    auto unit = host.make_unit("TenzUGen", { level_id, 0, static_cast<float>(c.buffer), 0 }, 1, 64, c.real_time);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    const int blocks = static_cast<int>(blocks_per_buffer());
    const double rate = host.world()->mSampleRate;
    const int fade_samples = static_cast<int>(0.02 * rate);
    // play appends to what it is given: one signal over the three stretches.
    std::vector<std::vector<float>> out;
    play({ unit.get() }, blocks, 4, out);
    ASSERT_EQ(out[0].back(), 1.0f);
    const size_t before = out[0].size();
    ASSERT_NE(tenz_test::load_unit_model(host, level_id, "level_zero.ts"), nullptr);
    // Far enough into the fade to be half-way, not so far that it ended.
    play({ unit.get() }, blocks, std::max(1, fade_samples / 2 / c.buffer) + 1, out);
    ASSERT_GT(out[0].back(), 0.0f);
    ASSERT_LT(out[0].back(), 1.0f) << "the second reload must come during the fade";
    ASSERT_NE(tenz_test::load_unit_model(host, level_id, "level_one.ts"), nullptr);
    play({ unit.get() }, blocks, 40, out);
    const float ramp_step = static_cast<float>(1.0 / fade_samples);
    float largest_step = 0.0f;
    for (size_t i = before - 1; i + 1 < out[0].size(); ++i)
        largest_step = std::max(largest_step, std::fabs(out[0][i + 1] - out[0][i]));
    EXPECT_LE(largest_step, ramp_step * 1.01f);
    // Both fades ended: the last buffers are the second file's alone.
    const std::vector<float> tail(out[0].end() - 4 * c.buffer, out[0].end());
    EXPECT_EQ(tail, std::vector<float>(tail.size(), 1.0f));
}

TEST_P(Voices, FreeingTheModelSilencesItsVoicesAndEmptiesTheId) {
    auto a = make(), b = make();
    ASSERT_TRUE(a->as<TenzUGen>()->ready && b->as<TenzUGen>()->ready) << host.printed();
    const int blocks = static_cast<int>(blocks_per_buffer());
    std::vector<std::vector<float>> before, after;
    play({ a.get(), b.get() }, blocks, 4, before);
    // A threaded unit's last buffer runs on its worker after the block that posted it: had it
    // run during the free, its voice would say it no longer fits before the free's own line.
    tenz_test::await_worker(*a);
    tenz_test::await_worker(*b);
    host.take_printed();
    host.send_command("/tenz_free", tenz_test::OscArgs().i(voiced_id).bytes());
    EXPECT_EQ(model_registry.get(voiced_id, false), nullptr);
    play({ a.get(), b.get() }, blocks, 4, after);
    tenz_console::console().drain();
    for (const auto& signal : after) {
        // What was in flight plays out; the buffers after it are silence.
        const std::vector<float> tail(signal.end() - 2 * GetParam().buffer, signal.end());
        EXPECT_EQ(tail, std::vector<float>(tail.size(), 0.0f));
    }
    const std::string printed = host.take_printed();
    const std::string line = "TenzBackend: model 60 method forward no longer fits its unit (the model was freed), "
                             "playing silence\n";
    EXPECT_EQ(printed, "TenzBackend: freed model 60 (" + tenz_test::unit_model("voiced.ts") + ")\n" + line + line);
    // The id is free again: a unit made now finds nothing, a load takes it.
    auto late = make();
    EXPECT_FALSE(late->as<TenzUGen>()->ready);
    EXPECT_NE(tenz_test::load_unit_model(host, voiced_id, "voiced.ts"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, Voices,
                         ::testing::Values(VoiceCase { "offline_inline", false, 64 },
                                           VoiceCase { "real_time_threaded", true, 256 }),
                         [](const ::testing::TestParamInfo<VoiceCase>& each) { return std::string(each.param.name); });

} // namespace
