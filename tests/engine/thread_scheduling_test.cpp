// Where the plug-in's threads stand against the audio thread, and that a worker chooses its own
// class instead of keeping the one of the thread that started it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <thread>

#include "engine/futex.hpp"
#include "engine/thread_scheduling.hpp"
#include "engine/worker.hpp"

namespace {

using tenz_engine::Scheduling;

struct BelowCase {
    Scheduling audio;
    Scheduling worker;
};

class WorkerBelow : public ::testing::TestWithParam<BelowCase> { };

TEST_P(WorkerBelow, NeverRunsBeforeTheAudioThread) {
    const BelowCase& c = GetParam();
    const Scheduling worker = tenz_engine::worker_scheduling_below(c.audio);
    EXPECT_TRUE(worker == c.worker) << worker.describe();
    // Checked apart from the expected value, so a wrong row in the table cannot let a worker level
    // with or ahead of the audio thread pass.
    EXPECT_TRUE(c.audio.runs_before(worker)) << worker.describe();
}

// Asked of the engine instead of written as a number, so the priority 1 case expects whatever nice
// value ordinary threads get here.
const int ordinary_nice = tenz_engine::ordinary_scheduling().nice;

// A real-time audio thread puts the worker one priority lower, always in SCHED_FIFO: round-robin
// 70 gives 69. An ordinary one adds 5 to the nice value, so -4 gives 1, but 17 stops at 19, the
// weakest Linux has.
INSTANTIATE_TEST_SUITE_P(Scheduling, WorkerBelow,
                         ::testing::Values(BelowCase { { SCHED_FIFO, 10, 0 }, { SCHED_FIFO, 9, 0 } },
                                           BelowCase { { SCHED_RR, 70, 0 }, { SCHED_FIFO, 69, 0 } },
                                           // Below priority 1 there is only the ordinary class.
                                           BelowCase { { SCHED_FIFO, 1, 0 }, { SCHED_OTHER, 0, ordinary_nice } },
                                           BelowCase { { SCHED_OTHER, 0, 0 }, { SCHED_OTHER, 0, 5 } },
                                           BelowCase { { SCHED_OTHER, 0, -4 }, { SCHED_OTHER, 0, 1 } },
                                           BelowCase { { SCHED_OTHER, 0, 17 }, { SCHED_OTHER, 0, 19 } }),
                         [](const auto& test) { return "case" + std::to_string(test.index); });

// Reads the name the kernel holds for a thread of this process; it is empty if the thread has
// already ended.
std::string thread_name(int tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(Scheduling, AWorkerStartsOrdinaryAndNamedWhateverItsStarterHad) {
    // The starter runs at real-time priority 1, as a server booted from sclang does.
    bool real_time = false;
    int worker_tid = 0;
    Scheduling worker;
    std::thread starter([&] {
        real_time = tenz_engine::apply_scheduling(0, Scheduling { SCHED_FIFO, 1, 0 });
        tenz_engine::Worker started;
        // A failed assertion here leaves only the lambda, not the test, which still joins the
        // starter below.
        ASSERT_TRUE(started.start(nullptr));
        worker_tid = started.thread_id();
        // Read while the worker is still running, since its thread id means nothing once it has
        // stopped.
        EXPECT_TRUE(tenz_engine::read_scheduling(worker_tid, worker));
        EXPECT_EQ(thread_name(worker_tid), "tenz-worker");
        EXPECT_TRUE(started.stop(tenz_engine::monotonic_ns() + 5000000000));
    });
    starter.join();
    // Decided after the join, so the starter's writes are complete. Without real-time priority the
    // starter was not in another class, and the comparison below would prove nothing.
    if (!real_time)
        GTEST_SKIP() << "this process may not use real-time priorities";
    EXPECT_TRUE(worker == tenz_engine::ordinary_scheduling()) << worker.describe();
}

} // namespace
