// What the audio thread does inside a real-time TenzUGen: with the checker linked in, every heap
// call, mutex lock and thread start or join made on the calling thread while it is inside the
// unit's constructor, calculation function or destructor is counted, and there must be none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "tests/rtcheck/rt_check.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/rt_scope.hpp"
#include "units/tenz_ugen.hpp"

namespace {

using tenz_test::Host;

constexpr float echo_id = 50;

void expect_clean(const TenzRtCounts& counts) {
    EXPECT_GT(counts.scopes, 0u) << "the checker never saw the unit";
    EXPECT_EQ(counts.heap, 0u);
    EXPECT_EQ(counts.mutex, 0u);
    EXPECT_EQ(counts.threads, 0u);
}

// The checker itself: it sees each kind of fault inside a scope, and nothing outside one.
TEST(RtChecker, CountsHeapMutexAndThreadsOnlyInsideAScope) {
    std::mutex m;
    auto faults = [&] {
        void* volatile block = std::malloc(16);
        std::free(block);
        m.lock();
        m.unlock();
        std::thread([] {}).join();
    };
    tenz_rt_check_reset();
    faults();
    TenzRtCounts counts = tenz_rt_check_counts();
    EXPECT_EQ(counts.heap + counts.mutex + counts.threads, 0u);
    {
        RtScope scope;
        faults();
    }
    counts = tenz_rt_check_counts();
    EXPECT_EQ(counts.scopes, 1u);
    EXPECT_GE(counts.heap, 2u);
    EXPECT_EQ(counts.mutex, 1u);
    EXPECT_EQ(counts.threads, 2u);
}

struct ContractCase {
    const char* name;
    float method; // 0: one channel, 1: two channels
    float requested;
    int64_t grace_ns; // 1: every late boundary drops, and says so
};

void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

class AudioThreadContract : public ::testing::TestWithParam<ContractCase> {
protected:
    void SetUp() override {
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(echo_id), "echo.ts"), nullptr);
    }
    void TearDown() override { tenz_engine::engine().set_grace_ns(0); }
    Host host;
};

TEST_P(AudioThreadContract, ConstructorNextAndDestructorNeitherAllocateNorLockNorStartThreads) {
    const ContractCase& c = GetParam();
    tenz_engine::engine().set_grace_ns(c.grace_ns);
    const int channels = c.method == 0 ? 1 : 2;
    std::vector<float> inputs { echo_id, c.method, c.requested };
    inputs.resize(3 + channels, 0.0f);
    tenz_rt_check_reset();
    for (int round = 0; round < 3; ++round) {
        auto unit = host.make_unit("TenzUGen", inputs, channels, 64, true);
        ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
        for (int call = 0; call < 3 * 2048 / 64; ++call) {
            for (int k = 0; k < channels; ++k)
                unit->set_input(3 + k, static_cast<float>(call));
            unit->run();
        }
        unit->destroy();
    }
    expect_clean(tenz_rt_check_counts());
    EXPECT_EQ(host.rt_pool.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TenzUGen, AudioThreadContract,
                         ::testing::Values(ContractCase { "Threaded64", 0, 64, 20000000000 },
                                           ContractCase { "Threaded2048TwoChannels", 1, 2048, 20000000000 },
                                           ContractCase { "Inline", 0, -1, 20000000000 },
                                           ContractCase { "LateWorkerDrops", 0, 64, 1 }),
                         [](const ::testing::TestParamInfo<ContractCase>& p) { return std::string(p.param.name); });

} // namespace
