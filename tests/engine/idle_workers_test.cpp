// Work for the idle workers: it reaches each idle worker once and never a worker a unit plays on,
// and the worker of rank 0 (the one that takes a new model's largest calls) is the same one from
// call to call, the one units reach last, so those calls always land in one worker's heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.hpp"

namespace {

using tenz_engine::Engine;
using tenz_engine::Job;
using tenz_engine::this_thread_id;

// A real-time job that plays nothing and records the worker thread it runs on.
struct PlayingJob : Job {
    std::atomic<int> tid { 0 };
    PlayingJob() {
        period_ns = 10000000;
        prepare_fn = [](Job& job) { static_cast<PlayingJob&>(job).tid.store(this_thread_id()); };
        run_fn = [](Job&, int) {};
        retire_fn = [](Job&) {};
    }
    void wait_prepared() const {
        while (tid.load() == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    void end() {
        retiring.store(1, std::memory_order_release);
        worker->wake();
        while (!retired.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

struct Call {
    int rank;
    int tid;
};

struct Calls {
    std::mutex mutex;
    std::vector<Call> seen;
    static void record(void* context, int rank) {
        auto* calls = static_cast<Calls*>(context);
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->seen.push_back({ rank, this_thread_id() });
    }
    // The calls sorted by rank.
    std::vector<Call> by_rank() {
        std::sort(seen.begin(), seen.end(), [](const Call& a, const Call& b) { return a.rank < b.rank; });
        return seen;
    }
};

std::vector<Call> run_on_idle(Engine& engine) {
    Calls calls;
    engine.run_on_idle_workers(&Calls::record, &calls);
    return calls.by_rank();
}

struct StartedEngine {
    Engine engine;
    explicit StartedEngine(int workers) {
        tenz_engine::ThreadPolicy policy;
        policy.workers = workers;
        EXPECT_TRUE(engine.start(policy));
    }
    ~StartedEngine() { engine.stop(); }
};

TEST(IdleWorkers, EachIdleWorkerOnceWithRankZeroOnTheWorkerUnitsReachLast) {
    StartedEngine started(4);
    const std::vector<Call> all = run_on_idle(started.engine);
    ASSERT_EQ(all.size(), 4u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(all[k].rank, k);
    const int last = all[0].tid;

    // Units take the first of the least loaded workers: two playing units leave rank 0 where it
    // was and the call off their workers.
    PlayingJob first, second;
    for (PlayingJob* job : { &first, &second }) {
        ASSERT_TRUE(started.engine.attach(*job));
        job->wait_prepared();
    }
    for (int round = 0; round < 3; ++round) {
        const std::vector<Call> idle = run_on_idle(started.engine);
        ASSERT_EQ(idle.size(), 2u);
        EXPECT_EQ(idle[0].rank, 0);
        EXPECT_EQ(idle[1].rank, 1);
        EXPECT_EQ(idle[0].tid, last);
        for (const Call& call : idle) {
            EXPECT_NE(call.tid, first.tid.load());
            EXPECT_NE(call.tid, second.tid.load());
        }
        EXPECT_NE(idle[0].tid, idle[1].tid);
    }
    first.end();
    second.end();
    EXPECT_EQ(run_on_idle(started.engine).size(), 4u);
}

} // namespace
