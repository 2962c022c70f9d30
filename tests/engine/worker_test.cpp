// The worker loop alone, with jobs of the test's own: posts found without a wake, a slow job, a
// waiting poster's posts that come early or whose time shows before the post, what looking for a waiting poster's posts costs while
// they come and while they do not, a waiting poster's rehearsals, a job retired while it runs, and
// a stop that does not wait for a job stuck in its model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/futex.hpp"
#include "engine/worker.hpp"

namespace {

using tenz_engine::Job;
using tenz_engine::monotonic_ns;
using tenz_engine::Worker;

// A job whose buffers the test watches: each run records its half, may take a while, and may hold
// until the test lets it go.
struct TestJob : Job {
    std::vector<int> halves; // written by the worker only
    std::atomic<int> runs { 0 };
    std::atomic<bool> hold { false };
    std::atomic<bool> inside { false };
    std::atomic<int> retires { 0 };
    std::atomic<int> runs_at_retire { -1 };
    std::atomic<int64_t> last_start_ns { 0 };
    int64_t run_ns = 0;

    TestJob() {
        prepare_fn = [](Job&) {};
        run_fn = [](Job& job, int which) {
            auto& self = static_cast<TestJob&>(job);
            self.last_start_ns.store(monotonic_ns());
            self.inside.store(true);
            self.halves.push_back(which);
            const int64_t until = monotonic_ns() + self.run_ns;
            while (self.hold.load() || monotonic_ns() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            self.runs.fetch_add(1);
            self.inside.store(false);
        };
        retire_fn = [](Job& job) {
            auto& self = static_cast<TestJob&>(job);
            self.runs_at_retire.store(self.runs.load());
            self.retires.fetch_add(1);
        };
    }
};

void wait_until(const std::atomic<uint32_t>& word, uint32_t value) {
    while (word.load(std::memory_order_acquire) != value)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void wait_free(const Job& job) {
    while (!job.is_free())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Posts the way a real-time unit does: a store of the half and the time, then of the state; no wake.
void post(Job& job, int half) {
    job.half = half;
    job.posted_ns.store(monotonic_ns(), std::memory_order_relaxed);
    job.state.store(Job::posted, std::memory_order_release);
}

struct Started {
    Worker worker;
    Started() { EXPECT_TRUE(worker.start(nullptr)); }
    ~Started() { worker.stop(monotonic_ns() + 5000000000); }
};

TEST(Worker, FindsRealTimePostsWithoutAWakeAlsoWhenAJobIsSlowerThanItsPeriod) {
    Started started;
    // Two real-time jobs on one worker, 2 ms apart; the slow one takes 5 ms a buffer, so its posts
    // come late and the other's wait behind it. The waiting poster is looked for closely, the
    // other just after its post: both ways must find every post.
    TestJob fast, slow;
    fast.period_ns = slow.period_ns = 2000000;
    slow.run_ns = 5000000;
    slow.poster_waits = true;
    for (TestJob* job : { &fast, &slow }) {
        job->posted_ns.store(monotonic_ns());
        started.worker.attach(*job);
        wait_free(*job);
    }
    constexpr int posts = 40;
    for (int k = 0; k < posts; ++k) {
        for (TestJob* job : { &fast, &slow })
            if (k % (job == &slow ? 4 : 1) == 0) {
                wait_free(*job);
                post(*job, k & 1);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (TestJob* job : { &fast, &slow })
        wait_free(*job);
    std::vector<int> expected;
    for (int k = 0; k < posts; ++k)
        expected.push_back(k & 1);
    EXPECT_EQ(fast.halves, expected);
    std::vector<int> expected_slow;
    for (int k = 0; k < posts; k += 4)
        expected_slow.push_back(k & 1);
    EXPECT_EQ(slow.halves, expected_slow);
    for (TestJob* job : { &fast, &slow }) {
        job->retiring.store(1, std::memory_order_release);
        started.worker.wake();
        wait_until(job->retired, 1);
        EXPECT_EQ(job->retires.load(), 1);
    }
    EXPECT_EQ(started.worker.load(), 0);
}

// A waiting poster (an inline unit) with a long period: against a scheduler's delays, and
// shorter than the longest an idle worker sleeps between looks, which would find a post all the
// same. Posts its buffers at `offsets` (ns after its first post) and returns how long after the
// last post the worker started that buffer.
constexpr int64_t waiting_period_ns = 48000000;

// Attaches `job` as a waiting poster's (an inline unit's) whose first post is due now, as a unit
// does, and waits for the worker to prepare it.
void attach_waiting(Started& started, TestJob& job, int64_t period_ns) {
    job.period_ns = period_ns;
    job.poster_waits = true;
    job.posted_ns.store(monotonic_ns() - job.period_ns);
    started.worker.attach(job);
    wait_free(job);
}

int64_t delay_of_last_post(Started& started, const std::vector<int64_t>& offsets) {
    TestJob job;
    attach_waiting(started, job, waiting_period_ns);
    int64_t first = 0, last = 0;
    for (size_t k = 0; k < offsets.size(); ++k) {
        if (k > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(first + offsets[k] - monotonic_ns()));
        post(job, static_cast<int>(k % 2));
        last = monotonic_ns();
        if (k == 0)
            first = last;
        wait_free(job);
    }
    const int64_t delay = job.last_start_ns.load() - last;
    job.retiring.store(1, std::memory_order_release);
    started.worker.wake();
    wait_until(job.retired, 1);
    return delay;
}

TEST(Worker, LooksEarlyForAWaitingPostersNextBuffersWhileItsPostsSettle) {
    Started started;
    // A new inline unit's first post comes late in its cycle (it waited for the job to be
    // prepared, and the server's commands of that cycle ran before it), so its second comes early
    // against one period after the first, here by half a period, twice the quarter it may wait.
    // The worker must be looking by then and find it within the poster's wait, not sleep until
    // shortly before a period after the first post.
    const int64_t delay = delay_of_last_post(started, { 0, waiting_period_ns / 2 });
    EXPECT_LT(delay, waiting_period_ns / 8) << "the second buffer waited " << delay / 1000 << " us for a look";
}

TEST(Worker, LooksEarlyForAWaitingPostersBufferAfterOneThatCameLate) {
    Started started;
    // Settled posts, then one held up by a quarter period in its cycle, then one on time again:
    // against a period after the late one, it comes a quarter period early.
    std::vector<int64_t> offsets;
    for (int64_t k = 0; k < 10; ++k)
        offsets.push_back(k * waiting_period_ns);
    offsets.push_back(10 * waiting_period_ns + waiting_period_ns / 4);
    offsets.push_back(11 * waiting_period_ns);
    const int64_t delay = delay_of_last_post(started, offsets);
    EXPECT_LT(delay, waiting_period_ns / 8)
        << "the buffer after a late one waited " << delay / 1000 << " us for a look";
}

TEST(Worker, FindsAWaitingPostersFirstPostWhoseTimeShowsBeforeItsState) {
    Started started;
    // A unit stores the time of its post, then the post itself: a worker looking in between sees
    // the new time with no post yet. Here the two stores are a millisecond apart, long after the
    // worker stopped looking closely for the first post (two waits after the prepare). Expecting
    // the next post a period after that time, the worker slept past this one.
    TestJob job;
    attach_waiting(started, job, waiting_period_ns);
    std::this_thread::sleep_for(std::chrono::nanoseconds(waiting_period_ns * 3 / 4));
    job.posted_ns.store(monotonic_ns(), std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    job.half = 1;
    const int64_t posted = monotonic_ns();
    job.state.store(Job::posted, std::memory_order_release);
    wait_free(job);
    const int64_t delay = job.last_start_ns.load() - posted;
    EXPECT_LT(delay, waiting_period_ns / 8) << "the first buffer waited " << delay / 1000 << " us for a look";
    job.retiring.store(1, std::memory_order_release);
    started.worker.wake();
    wait_until(job.retired, 1);
}

// How long the thread `tid` of this process has run on a core, in ns (its scheduler's statistics).
int64_t thread_cpu_ns(int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t ns = -1;
    stat >> ns;
    return ns;
}

// The share of a core the worker took over `wall_ns` from now.
double worker_share_over(const Started& started, int64_t wall_ns) {
    const int64_t cpu = thread_cpu_ns(started.worker.thread_id()), from = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::nanoseconds(wall_ns));
    return double(thread_cpu_ns(started.worker.thread_id()) - cpu) / double(monotonic_ns() - from);
}

TEST(Worker, LooksForAWaitingPostersPostWithoutSleepingOnlyAroundWhenItIsDue) {
    Started started;
    // An inline unit at a short buffer: the worker looks for each post without sleeping from a
    // little before it is due to a little after, never for a whole period, and not at all once the
    // posts stop (a paused synth, a server that stalled), however long that lasts.
    TestJob job;
    attach_waiting(started, job, 2000000);
    constexpr int posts = 150;
    std::thread poster([&] {
        const int64_t start = monotonic_ns();
        for (int k = 0; k < posts; ++k) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(start + k * job.period_ns - monotonic_ns()));
            wait_free(job);
            post(job, k & 1);
        }
        wait_free(job);
    });
    std::this_thread::sleep_for(std::chrono::nanoseconds(posts * job.period_ns / 4));
    const double while_posting = worker_share_over(started, posts * job.period_ns / 2);
    poster.join();
    EXPECT_EQ(job.runs.load(), posts);
    EXPECT_LT(while_posting, 0.75) << "the worker looked without sleeping for most of each period";
    const double paused = worker_share_over(started, 300000000);
    EXPECT_LT(paused, 0.25) << "the worker kept looking without sleeping for a poster that stopped posting";
    job.retiring.store(1, std::memory_order_release);
    started.worker.wake();
    wait_until(job.retired, 1);
}

// A job that counts its rehearsals: how many, how many came in a cycle that had one already, and
// how many began while a post had been waiting for longer than a look takes.
struct RehearsedJob : TestJob {
    std::atomic<int> rehearsals { 0 };
    std::atomic<int> second_in_a_cycle { 0 };
    std::atomic<int> past_a_post { 0 };
    int rehearsed_at_runs = -1; // the worker's only

    RehearsedJob() {
        rehearse_fn = [](Job& job) {
            auto& self = static_cast<RehearsedJob&>(job);
            const int64_t now = monotonic_ns();
            if (self.state.load(std::memory_order_acquire) == Job::posted
                && now - self.posted_ns.load(std::memory_order_relaxed) > 20000)
                self.past_a_post.fetch_add(1);
            if (self.runs.load() == self.rehearsed_at_runs)
                self.second_in_a_cycle.fetch_add(1);
            self.rehearsed_at_runs = self.runs.load();
            // As long as a light model's call.
            while (monotonic_ns() < now + 50000) {
            }
            self.rehearsals.fetch_add(1);
            return true;
        };
    }
};

TEST(Worker, RehearsesAWaitingPostersBufferOnceACycleBeforeItsPost) {
    Started started;
    // An inline unit at a short buffer and a threaded one, each with a rehearsal: the worker
    // rehearses the inline unit's next buffer before most of its posts, never twice between two
    // buffers and never with a post waiting, and never the threaded unit's (its result is due a
    // buffer later: a cold call has the time).
    RehearsedJob waiting, threaded;
    attach_waiting(started, waiting, 2000000);
    threaded.period_ns = 2000000;
    threaded.posted_ns.store(monotonic_ns());
    started.worker.attach(threaded);
    wait_free(threaded);
    constexpr int posts = 150;
    const int64_t start = monotonic_ns();
    for (int k = 0; k < posts; ++k) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(start + k * waiting.period_ns - monotonic_ns()));
        for (RehearsedJob* job : { &waiting, &threaded }) {
            wait_free(*job);
            post(*job, k & 1);
        }
    }
    for (RehearsedJob* job : { &waiting, &threaded })
        wait_free(*job);
    EXPECT_EQ(waiting.runs.load(), posts);
    EXPECT_GE(waiting.rehearsals.load(), posts / 4);
    EXPECT_LE(waiting.rehearsals.load(), posts);
    EXPECT_EQ(waiting.second_in_a_cycle.load(), 0);
    EXPECT_EQ(waiting.past_a_post.load(), 0);
    EXPECT_EQ(threaded.rehearsals.load(), 0);
    for (RehearsedJob* job : { &waiting, &threaded }) {
        job->retiring.store(1, std::memory_order_release);
        started.worker.wake();
        wait_until(job->retired, 1);
    }
}

TEST(Worker, RetiresAJobFreedWhileItRunsOnlyAfterItsBuffer) {
    Started started;
    TestJob job, other;
    started.worker.attach(job);
    started.worker.attach(other);
    wait_free(job);
    wait_free(other);
    job.hold.store(true);
    post(job, 1);
    started.worker.wake();
    while (!job.inside.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The owner is freed mid-buffer: it only says so and does not wait.
    job.retiring.store(1, std::memory_order_release);
    started.worker.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(job.retires.load(), 0);
    EXPECT_EQ(job.retired.load(), 0u);
    job.hold.store(false);
    wait_until(job.retired, 1);
    EXPECT_EQ(job.retires.load(), 1);
    EXPECT_EQ(job.runs_at_retire.load(), 1);
    EXPECT_EQ(started.worker.load(), 1);
    // The worker goes on serving the job that stays.
    post(other, 0);
    started.worker.wake();
    wait_free(other);
    EXPECT_EQ(other.runs.load(), 1);
    other.retiring.store(1, std::memory_order_release);
    started.worker.wake();
    wait_until(other.retired, 1);
}

TEST(Worker, StopLeavesAWorkerStuckInAModelAndEndsAFreeOne) {
    // The stuck worker is left running by stop, so it must outlive this test.
    auto* stuck = new Worker();
    ASSERT_TRUE(stuck->start(nullptr));
    static TestJob job;
    stuck->attach(job);
    wait_free(job);
    job.hold.store(true);
    post(job, 0);
    stuck->wake();
    while (!job.inside.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int64_t deadline = monotonic_ns() + 100000000;
    EXPECT_FALSE(stuck->stop(deadline));
    EXPECT_GE(monotonic_ns(), deadline);
    EXPECT_TRUE(job.inside.load());
    // Let go, it finishes its buffer and ends by itself.
    job.hold.store(false);
    wait_free(job);

    Worker free;
    ASSERT_TRUE(free.start(nullptr));
    EXPECT_TRUE(free.stop(monotonic_ns() + 5000000000));
}

} // namespace
