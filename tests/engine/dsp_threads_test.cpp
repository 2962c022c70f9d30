// supernova's pinned DSP threads found among the process's threads, and when the console has to
// say that they leave the workers no core of their own.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp_threads.hpp"
#include "engine/thread_scheduling.hpp"

namespace {

using tenz_engine::DspThreadPlan;

std::vector<int> range(int first, int last) {
    std::vector<int> cores;
    for (int core = first; core <= last; ++core)
        cores.push_back(core);
    return cores;
}

struct PlanCase {
    const char* what;
    std::vector<int> allowed;
    std::vector<int> pinned;
    bool crowded;
    int suggested_threads;
};

class DspThreads : public ::testing::TestWithParam<PlanCase> { };

TEST_P(DspThreads, AreCrowdedOnlyWhenDspThreadsTakeEveryCore) {
    const PlanCase& c = GetParam();
    const DspThreadPlan plan = tenz_engine::plan_beside_dsp_threads(c.allowed, c.pinned);
    EXPECT_EQ(plan.crowded, c.crowded);
    EXPECT_EQ(plan.suggested_threads, c.suggested_threads);
    EXPECT_EQ(plan.dsp_threads, static_cast<int>(c.pinned.size()));
}

INSTANTIATE_TEST_SUITE_P(
    DspThreadPlan, DspThreads,
    ::testing::Values(PlanCase { "no pinned thread (scsynth)", range(0, 7), {}, false, 0 },
                      // The audio thread alone runs every unit in turn, as in a plain Group.
                      PlanCase { "one DSP thread", range(0, 7), { 0 }, false, 0 },
                      PlanCase { "four DSP threads on eight cores", range(0, 7), { 2, 0, 3, 1 }, false, 0 },
                      PlanCase { "one core left", range(0, 7), range(0, 6), false, 0 },
                      PlanCase { "the default, a DSP thread per core", range(0, 7), range(0, 7), true, 4 },
                      // -T 1 leaves the second core to the workers; its ParGroups run like Groups.
                      PlanCase { "the default on two cores", range(0, 1), range(0, 1), true, 1 },
                      // Two threads on one core are still two threads of the pool.
                      PlanCase { "every core, some twice", range(0, 2), { 0, 1, 2, 2 }, true, 1 },
                      PlanCase { "DSP threads outside a narrower taskset", range(2, 7), { 0, 1 }, false, 0 },
                      PlanCase { "DSP threads across a taskset's edge", range(2, 14), range(0, 3), false, 0 },
                      PlanCase { "a taskset inside the pool", { 2, 3 }, range(0, 14), true, 1 }),
    [](const auto& test) {
        std::string name = test.param.what;
        std::replace_if(
            name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(DspThreadPlan, DescribesCoresAsRanges) {
    EXPECT_EQ(tenz_engine::describe_cores({}), "");
    EXPECT_EQ(tenz_engine::describe_cores({ 3 }), "3");
    EXPECT_EQ(tenz_engine::describe_cores(range(0, 3)), "0-3");
    EXPECT_EQ(tenz_engine::describe_cores({ 0, 2, 5, 6, 7, 9, 10 }), "0,2,5-7,9-10");
}

// Threads that pin themselves to a core each, as supernova's DSP threads do, and one of the
// plug-in's own pinned the same way: the scan finds the server's, never the plug-in's.
TEST(DspThreadPlan, FindsTheProcessesPinnedThreadsButNotItsOwn) {
    const std::vector<int> cores = tenz_engine::process_cores();
    if (cores.size() < 2)
        GTEST_SKIP() << "a process on one core has no thread pinned narrower than itself";
    EXPECT_EQ(tenz_engine::pinned_thread_cores(), std::vector<int> {});
    std::atomic<int> ready { 0 };
    std::atomic<bool> leave { false };
    auto pinned = [&](int core, const char* name) {
        return std::thread([&, core, name] {
            tenz_engine::name_this_thread(name);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            ready.fetch_add(1);
            while (!leave.load())
                std::this_thread::yield();
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(pinned(cores[1], "DSP Thread 1"));
    threads.push_back(pinned(cores[0], "DSP Thread 0"));
    threads.push_back(pinned(cores[0], "tenz-worker"));
    while (ready.load() < 3)
        std::this_thread::yield();
    std::vector<int> found = tenz_engine::pinned_thread_cores();
    leave.store(true);
    for (auto& thread : threads)
        thread.join();
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int> { cores[0], cores[1] }));
}

} // namespace
