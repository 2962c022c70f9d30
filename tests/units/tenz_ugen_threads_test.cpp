// TenzUGen on a real-time server, with the engine's real workers: latencies, several units on one
// model, a worker late at a boundary, an inline unit's first boundary, a unit freed while its
// worker runs, warm-up, inline units whose model runs on a worker too, and their rehearsals.
//
// The stand-in does not keep real time (calls come as fast as the test makes them), so the
// fixture fixes a long grace: a boundary then finds the worker done unless a test holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "engine/engine.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/tenz_ugen.hpp"
#include "units/unit_work.hpp"
#include "tests/host/param_names.hpp"

namespace {

using tenz_engine::engine;
using tenz_engine::Job;
using tenz_test::await_worker;
using tenz_test::Host;
using tenz_test::TestUnit;

constexpr float echo_id = 30;

// Holds every worker at its next buffer until released, and tells which threads ran buffers.
class WorkerGate {
public:
    WorkerGate() {
        current = this;
        buffer_observer().before = &WorkerGate::before;
    }
    ~WorkerGate() {
        release();
        buffer_observer().before = nullptr;
        current = nullptr;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits until a worker is held at the gate.
    void await_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_ > 0; });
    }
    std::vector<std::thread::id> runners() {
        std::lock_guard<std::mutex> lock(mutex_);
        return runners_;
    }

private:
    static void before() {
        WorkerGate& gate = *current;
        std::unique_lock<std::mutex> lock(gate.mutex_);
        gate.runners_.push_back(std::this_thread::get_id());
        ++gate.held_;
        gate.changed_.notify_all();
        gate.changed_.wait(lock, [&] { return !gate.holding_; });
        --gate.held_;
    }

    static WorkerGate* current;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_ = 0;
    std::vector<std::thread::id> runners_;
};
WorkerGate* WorkerGate::current = nullptr;

class ThreadedTenzUGen : public ::testing::Test {
protected:
    void SetUp() override {
        engine().set_grace_ns(int64_t(20) * 1000000000);
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(echo_id), "echo.ts"), nullptr);
    }
    void TearDown() override { engine().set_grace_ns(0); }

    std::unique_ptr<TestUnit> make(float requested, float id = echo_id) {
        auto unit = host.make_unit("TenzUGen", { id, 0, requested, 0 }, 1, 64, true);
        EXPECT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
        return unit;
    }

    Host host;
};

std::vector<float> ramp(size_t length, float scale = 1.0f) {
    std::vector<float> signal(length);
    for (size_t i = 0; i < length; ++i)
        signal[i] = scale * static_cast<float>(i + 1);
    return signal;
}

// out[t] is in[t - latency], and zero before the latency.
void expect_delayed(const std::vector<float>& out, const std::vector<float>& in, size_t latency) {
    for (size_t t = 0; t < out.size(); ++t)
        ASSERT_EQ(out[t], t < latency ? 0.0f : in[t - latency]) << "sample " << t;
}

// The unit's output over `calls` blocks of `in`, starting at block `first`.
std::vector<float> play(TestUnit& unit, const std::vector<float>& in, int first, int calls) {
    std::vector<float> out;
    for (int call = first; call < first + calls; ++call) {
        auto block = tenz_test::render(unit, 3, { std::vector<float>(in.begin() + call * 64, in.end()) }, 1);
        out.insert(out.end(), block[0].begin(), block[0].end());
    }
    return out;
}

struct LatencyCase {
    float requested;
    bool threaded;
    size_t latency;
};

class RealTimeLatency : public ThreadedTenzUGen, public ::testing::WithParamInterface<LatencyCase> { };

TEST_P(RealTimeLatency, MatchesTheModeAndTheModelRunsOnAWorker) {
    WorkerGate gate;
    const LatencyCase& c = GetParam();
    auto unit = make(c.requested);
    EXPECT_EQ(unit->as<TenzUGen>()->use_thread, c.threaded);
    const int blocks = 4 * std::max(2048, static_cast<int>(c.requested)) / 64;
    std::vector<float> in = ramp(blocks * 64);
    expect_delayed(play(*unit, in, 0, blocks), in, c.latency);
    const std::vector<std::thread::id> runners = gate.runners();
    ASSERT_FALSE(runners.empty());
    for (std::thread::id runner : runners)
        EXPECT_NE(runner, std::this_thread::get_id());
}

// Threaded 2B - b; a negative size is inline, B - b, at the smallest size the model allows that
// holds a block (here the block itself: no latency).
INSTANTIATE_TEST_SUITE_P(TenzUGen, RealTimeLatency,
                         ::testing::Values(LatencyCase { 2048, true, 4032 }, LatencyCase { 64, true, 64 },
                                           LatencyCase { 256, true, 448 }, LatencyCase { -1, false, 0 }),
                         [](const ::testing::TestParamInfo<LatencyCase>& p) {
                             return tenz_test::param_name(p.index, p.param.requested);
                         });

TEST_F(ThreadedTenzUGen, UnitsSharingAModelEachGetTheirOwnSignal) {
    auto a = make(128), b = make(128);
    std::vector<float> in_a = ramp(64 * 40), in_b = ramp(64 * 40, -0.5f);
    std::vector<float> out_a, out_b;
    // Interleaved as the server would run two synths: both workers overlap on the model.
    for (int call = 0; call < 40; ++call) {
        auto block_a = play(*a, in_a, call, 1);
        auto block_b = play(*b, in_b, call, 1);
        out_a.insert(out_a.end(), block_a.begin(), block_a.end());
        out_b.insert(out_b.end(), block_b.begin(), block_b.end());
    }
    expect_delayed(out_a, in_a, 2 * 128 - 64);
    expect_delayed(out_b, in_b, 2 * 128 - 64);
}

TEST_F(ThreadedTenzUGen, LateWorkerReplaysTheLastResultAndSaysSoOnce) {
    WorkerGate gate;
    auto unit = make(256);
    await_worker(*unit); // prepared
    engine().set_grace_ns(1000000);
    std::vector<float> in = ramp(64 * 32);
    // Buffer 0 is posted at call 3 and plays from call 7, when buffer 1 is posted; the gate
    // holds the worker there, so at calls 11 and 15 it is late.
    // A real-time worker looks for a post only near the time it expects one: waiting for it
    // stands in for the server's pace.
    play(*unit, in, 0, 7);
    await_worker(*unit);
    gate.hold();
    std::vector<float> out = play(*unit, in, 7, 1);
    gate.await_held();
    std::vector<float> late = play(*unit, in, 8, 8);
    gate.release();
    await_worker(*unit);
    std::vector<float> after = play(*unit, in, 16, 4);
    tenz_console::console().drain();

    const std::vector<float> buffer0(in.begin(), in.begin() + 256), buffer1(in.begin() + 256, in.begin() + 512);
    // Calls 7-10: buffer 0 on time (2B - b); calls 11-14 and 15-18: buffer 0 again, twice.
    std::vector<float> expected(buffer0.begin(), buffer0.begin() + 64);
    EXPECT_EQ(out, expected);
    std::vector<float> replayed(buffer0.begin() + 64, buffer0.end());
    replayed.insert(replayed.end(), buffer0.begin(), buffer0.end());
    replayed.insert(replayed.end(), buffer0.begin(), buffer0.begin() + 64);
    EXPECT_EQ(late, replayed);
    // Calls 16-18 end the second replay; from call 19 the late buffer 1 plays.
    std::vector<float> resumed(buffer0.begin() + 64, buffer0.end());
    resumed.insert(resumed.end(), buffer1.begin(), buffer1.begin() + 64);
    EXPECT_EQ(after, resumed);
    EXPECT_EQ(unit->as<TenzUGen>()->dropped, 2u);
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: method forward is slower than its buffer (256 samples): dropped 1 buffer so far, "
              "playing the last result again (model 30, node -1)\n");
}

TEST_F(ThreadedTenzUGen, InlineFirstBufferHasTheWaitsForItsPrepareAndItselfTogether) {
    // A worker that woke late for a new note still has, for its first buffer, what the quick
    // prepare left of the two waits; every later buffer has one grace. Each buffer here is held
    // past one grace and well within two.
    constexpr int64_t grace_ns = 200000000;
    engine().set_grace_ns(grace_ns);
    WorkerGate gate;
    auto hold_past_one_grace = [&] {
        gate.hold();
        return std::thread([&] {
            gate.await_held();
            std::this_thread::sleep_for(std::chrono::nanoseconds(grace_ns * 5 / 4));
            gate.release();
        });
    };
    auto unit = make(-1);
    std::vector<float> in = ramp(64 * 2);
    std::thread releaser = hold_past_one_grace();
    std::vector<float> first = play(*unit, in, 0, 1);
    releaser.join();
    await_worker(*unit);
    EXPECT_EQ(host.take_printed(), "");
    releaser = hold_past_one_grace();
    std::vector<float> second = play(*unit, in, 1, 1);
    releaser.join();
    await_worker(*unit);
    tenz_console::console().drain();

    const std::vector<float> block0(in.begin(), in.begin() + 64);
    EXPECT_EQ(first, block0);
    // The second buffer came late: the first result plays again.
    EXPECT_EQ(second, block0);
    EXPECT_EQ(unit->as<TenzUGen>()->dropped, 1u);
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: method forward is slower than its buffer (64 samples): dropped 1 buffer so far, "
              "playing the last result again (model 30, node -1)\n");
}

TEST_F(ThreadedTenzUGen, UnitFreedWhileItsWorkerRunsDoesNotWaitForIt) {
    WorkerGate gate;
    host.run_async = false;
    for (int round = 0; round < 5; ++round) {
        auto unit = make(256);
        gate.hold();
        tenz_test::render(*unit, 3, { ramp(256) }, 4);
        gate.await_held();
        // Returns with the worker still held: waiting for it here would never end.
        unit->destroy();
        ASSERT_EQ(host.async_calls.size(), 1u);
        EXPECT_EQ(host.rt_pool.live(), 1u);
        gate.release();
        // The clean-up's non-real-time stage waits for the worker, its real-time stage frees.
        tenz_test::AsyncCall call = host.async_calls.back();
        host.async_calls.clear();
        ASSERT_TRUE(call.stage2(host.world(), call.cmd_data));
        call.cleanup(host.world(), call.cmd_data);
        EXPECT_EQ(host.rt_pool.live(), 0u);
        EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
    }
}

struct WarmCase {
    const char* file;
    bool real_time;
    bool warmed; // whether any call came before the unit's first buffer
};

class WarmUp : public ThreadedTenzUGen, public ::testing::WithParamInterface<WarmCase> { };

// A real-time server warms the model on silence before a unit needs it, on copies of the model's
// state: every unit's voice still hears its first buffer as its own first call. A model that opts
// out, and every offline render, is called for the first time by the first real buffer.
TEST_P(WarmUp, WarmUpCallsNeverReachTheStateAUnitPlays) {
    const WarmCase& c = GetParam();
    // An id of its own for each case: a fresh load, a model that has counted nothing yet.
    static int id = 40;
    ++id;
    host.world()->mRealTime = c.real_time;
    host.send_command("/tenz_load", tenz_test::OscArgs().i(id).s(tenz_test::unit_model(c.file)).bytes());
    ASSERT_NE(model_registry.get(static_cast<uint16_t>(id), false), nullptr) << host.take_printed();
    host.take_printed();
    auto unit = host.make_unit("TenzUGen", { static_cast<float>(id), 0, -1, 0 }, 1, 64, c.real_time);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    auto out = tenz_test::render(*unit, 3, { ramp(128) }, 2);
    // The voice's own count, and (in thousands) the calls of every copy.
    const int own = static_cast<int>(out[0][0]) % 1000;
    const int everywhere = static_cast<int>(out[0][0]) / 1000;
    EXPECT_EQ(own, 1);
    EXPECT_EQ(static_cast<int>(out[0][64]) % 1000, 2);
    if (c.warmed)
        EXPECT_GT(everywhere, 1);
    else
        EXPECT_EQ(everywhere, 1);
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, WarmUp,
                         ::testing::Values(WarmCase { "tally.ts", true, true },
                                           WarmCase { "tally_cold.ts", true, false },
                                           WarmCase { "tally.ts", false, false }),
                         [](const ::testing::TestParamInfo<WarmCase>& p) {
                             return tenz_test::param_name(p.index, p.param.file,
                                                          p.param.real_time ? "realtime" : "offline");
                         });

struct RehearsalCase {
    const char* file;
    bool rehearsed;
};

class Rehearsals : public ThreadedTenzUGen, public ::testing::WithParamInterface<RehearsalCase> { };

// Played at a server's pace, an inline unit's worker rehearses its next buffer on a second voice
// before the buffer is due: the calls of every copy of the model grow by more than the unit's
// own, which still count one a buffer. A model that asks for no warm-up is never rehearsed.
TEST_P(Rehearsals, AnInlineUnitsRehearsalsNeverReachTheStateItPlays) {
    const RehearsalCase& c = GetParam();
    static int id = 50;
    ++id;
    host.world()->mRealTime = true;
    host.send_command("/tenz_load", tenz_test::OscArgs().i(id).s(tenz_test::unit_model(c.file)).bytes());
    ASSERT_NE(model_registry.get(static_cast<uint16_t>(id), false), nullptr) << host.take_printed();
    host.take_printed();
    auto unit = host.make_unit("TenzUGen", { static_cast<float>(id), 0, -1, 0 }, 1, 64, true);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    constexpr int blocks = 400;
    const auto block = std::chrono::nanoseconds(static_cast<int64_t>(64 * 1e9 / host.world()->mSampleRate));
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> own, everywhere;
    for (int k = 0; k < blocks; ++k) {
        const float heard = tenz_test::render(*unit, 3, { std::vector<float>(64, 0.0f) }, 1)[0][0];
        own.push_back(static_cast<int>(heard) % 1000);
        everywhere.push_back(static_cast<int>(heard) / 1000);
        std::this_thread::sleep_until(start + (k + 1) * block);
    }
    for (int k = 0; k < blocks; ++k)
        ASSERT_EQ(own[k], k + 1) << "buffer " << k;
    const int others = (everywhere.back() - everywhere.front()) - (own.back() - own.front());
    if (c.rehearsed)
        EXPECT_GT(others, 0) << "no rehearsal in " << blocks << " buffers";
    else
        EXPECT_EQ(others, 0);
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, Rehearsals,
                         ::testing::Values(RehearsalCase { "tally.ts", true },
                                           RehearsalCase { "tally_cold.ts", false }),
                         [](const ::testing::TestParamInfo<RehearsalCase>& p) {
                             return tenz_test::param_name(p.index, p.param.file);
                         });

} // namespace
