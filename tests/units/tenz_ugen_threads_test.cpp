// TenzUGen in threaded mode, with real worker threads: the extra buffer of latency, several units
// sharing one model, destruction while an inference runs, and a worker that cannot be started.
#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/units/unit_fixture.hpp"
#include "units/tenz_ugen.hpp"

namespace {

using tenz_test::Host;
using tenz_test::TestUnit;

constexpr float echo_id = 30;

class ThreadedTenzUGen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(echo_id), "echo.ts"), nullptr);
    }

    std::unique_ptr<TestUnit> make(float requested) {
        auto unit = host.make_unit("TenzUGen", { echo_id, 0, requested, 0 }, 1, 64, true);
        EXPECT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
        EXPECT_TRUE(unit->as<TenzUGen>()->use_thread);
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

struct ThreadedCase {
    float requested;
    size_t latency;
};

class ThreadedLatency : public ThreadedTenzUGen, public ::testing::WithParamInterface<ThreadedCase> { };

TEST_P(ThreadedLatency, OutputIsOneModelBufferLaterThanInline) {
    auto unit = make(GetParam().requested);
    const int blocks = 4 * static_cast<int>(GetParam().requested) / 64;
    std::vector<float> in = ramp(blocks * 64);
    auto out = tenz_test::render(*unit, 3, { in }, blocks);
    EXPECT_EQ(tenz_test::first_nonzero(out[0]), static_cast<long>(GetParam().latency));
    expect_delayed(out[0], in, GetParam().latency);
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, ThreadedLatency,
                         ::testing::Values(ThreadedCase { 2048, 4032 }, ThreadedCase { 64, 64 }));

TEST_F(ThreadedTenzUGen, UnitsSharingAModelEachGetTheirOwnSignal) {
    auto a = make(128), b = make(128);
    std::vector<float> in_a = ramp(64 * 40), in_b = ramp(64 * 40, -0.5f);
    std::vector<float> out_a, out_b;
    // Interleaved as the server would run two synths: both workers overlap on the model.
    for (int call = 0; call < 40; ++call) {
        auto block_a = tenz_test::render(*a, 3, { std::vector<float>(in_a.begin() + call * 64, in_a.end()) }, 1);
        auto block_b = tenz_test::render(*b, 3, { std::vector<float>(in_b.begin() + call * 64, in_b.end()) }, 1);
        out_a.insert(out_a.end(), block_a[0].begin(), block_a[0].end());
        out_b.insert(out_b.end(), block_b[0].begin(), block_b[0].end());
    }
    expect_delayed(out_a, in_a, 2 * 128 - 64);
    expect_delayed(out_b, in_b, 2 * 128 - 64);
}

TEST_F(ThreadedTenzUGen, DestructionWaitsForTheRunningInference) {
    for (int round = 0; round < 20; ++round) {
        auto unit = make(256);
        // Four calls complete a buffer and start its worker; the unit is freed at once.
        tenz_test::render(*unit, 3, { ramp(256) }, 4);
        ASSERT_NE(unit->as<TenzUGen>()->worker, nullptr);
        unit->destroy();
        EXPECT_EQ(host.rt_pool.live(), 0u);
        EXPECT_EQ(host.rt_pool.bad_frees(), 0u);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// While it lives, new threads ask for a stack larger than any address space can map, so that
// creating a thread fails as it does when the system has no more to give.
class NoNewThreads {
public:
    NoNewThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 46);
        ok_ = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t saved_;
    bool ok_ = false;
};

TEST_F(ThreadedTenzUGen, WorkerThatCannotStartRunsTheModelInlineKeepingTheTiming) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers start threads of their own";
    }
    {
        // The library's own thread team for this thread must exist before threads fail: the
        // inline inference would otherwise try to create it, and that library then exits.
        auto warm_up = host.make_unit("TenzUGen", { echo_id, 0, 64, 0 }, 1, 64, false);
        tenz_test::render(*warm_up, 3, { ramp(64) }, 1);
    }
    auto unit = make(256);
    const int blocks = 16;
    std::vector<float> in = ramp(blocks * 64);
    std::vector<float> out;
    for (int call = 0; call < blocks; ++call) {
        // From the second buffer on (call 7) no worker can start.
        std::unique_ptr<NoNewThreads> no_threads;
        if (call >= 7) {
            // A worker still running would need threads of its own for the library's team.
            std::unique_ptr<std::thread>& worker = unit->as<TenzUGen>()->worker;
            if (worker && worker->joinable())
                worker->join();
            no_threads = std::make_unique<NoNewThreads>();
            ASSERT_TRUE(no_threads->ok());
        }
        auto block = tenz_test::render(*unit, 3, { std::vector<float>(in.begin() + call * 64, in.end()) }, 1);
        out.insert(out.end(), block[0].begin(), block[0].end());
    }
    const std::string printed = host.take_printed();
    const std::string prefix = "TenzBackend: can't start a worker thread (";
    const std::string suffix = "), running the model inline\n";
    ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    ASSERT_GE(printed.size(), prefix.size() + suffix.size());
    // Once, although three buffers could not get a worker.
    EXPECT_EQ(printed.compare(printed.size() - suffix.size(), suffix.size(), suffix), 0) << printed;
    EXPECT_EQ(printed.find(prefix, 1), std::string::npos) << printed;
    expect_delayed(out, in, 2 * 256 - 64);
}

} // namespace
