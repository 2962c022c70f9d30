#pragma once
// A thread that runs the jobs of the units attached to it, buffer after buffer, for the life of
// the process. It is started off the audio thread (at plug-in load) and never waits for a poster:
// a real-time poster only stores into its job, and the worker sleeps until the job's next post is
// due, so that the audio thread never pays for a wake-up (a futex wake can cost it tens of
// microseconds). Where it looks is learned from the posts it saw: just after the usual post for a
// unit that collects its result a buffer later, just before the earliest one for a unit whose
// audio thread waits for the result. For such a unit the worker wakes as much earlier as its own
// sleeps usually end late, and looks without sleeping around where the post usually comes.
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/job.hpp"
#include "engine/thread_scheduling.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_engine {

// What a worker that runs models applies to itself before its next buffer when `generation` changes: LibTorch's
// intra-op thread count, which OpenMP keeps per calling thread, and its own scheduling passed on
// to the intra-op threads it started (they inherited whatever the worker had when it made them).
// Written by the engine (non-real-time threads), read by the workers.
struct WorkerSetup {
    std::atomic<uint32_t> generation { 1 };
    std::atomic<int> intra_op_threads { 1 };
    // Runs on the worker itself; null means nothing to apply (an engine without LibTorch).
    void (*apply)(int intra_op_threads, const Scheduling& own) = nullptr;
    // Whether an offline render's worker and poster look for each other's next step for a little
    // while instead of sleeping on it: not with one core, where the looking would keep the other
    // off it. Set before the workers start.
    bool offline_looks = true;
};

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread and waits until it has named itself and left the scheduling it inherited
    // for the ordinary class. Non-real-time thread. False when the system refused a thread.
    bool start(const WorkerSetup* setup);
    // Asks the thread to finish the buffer it runs and end; waits for it until `deadline_ns`
    // (monotonic) and leaves it running (detached) past that. True when it ended. Non-real-time
    // thread; at most once.
    bool stop(int64_t deadline_ns);
    // Gives `job` to this worker, which prepares it next. Any thread; no lock, no allocation.
    void attach(Job& job) TENZ_NONBLOCKING;
    // Ends the worker's sleep now. Any thread; one system call. The audio thread of a real-time
    // server calls it only when a unit starts or ends, never at a buffer.
    void wake() TENZ_NONBLOCKING;
    // Jobs attached and not yet retired. Any thread.
    int load() const TENZ_NONBLOCKING { return attached_.load(std::memory_order_relaxed); }
    // The thread's system id, for its scheduling. Any thread, after a successful start.
    int thread_id() const { return tid_.load(std::memory_order_acquire); }

private:
    void loop();
    // Runs whatever the jobs ask; true when something was done. Sets `next_wake` to when the
    // worker should wake next to look for a real-time job's post (INT64_MAX when there is none),
    // and `closest` to the waiting poster's job it then looks for without sleeping (else null).
    bool serve(int64_t& next_wake, const Job*& closest);
    void apply_setup();
    // Looks closely for the first post of the waiting poster's job just prepared, until
    // it comes, the job retires, a wake, `next_wake` (another job's) or the bound set with it.
    void await_first_post(uint32_t seen, int64_t next_wake);
    // Looks for the post of `job`, a waiting poster's, until it comes, the job retires, a wake or
    // `until`: without sleeping, but for a step between looks on the core the poster last ran on.
    // The worker thread.
    void look_for_post(const Job& job, uint32_t seen, int64_t until);
    // Sleeps until `target` (sooner on a wake) and learns from how late the sleep ended. The
    // worker thread.
    void sleep_until(uint32_t seen, int64_t target);

    const WorkerSetup* setup_ = nullptr;
    uint32_t applied_generation_ = 0; // the worker thread's own
    // The worker thread's own: until when it keeps looking for an offline render's next post.
    int64_t linger_until_ = 0;
    // The worker thread's own: the waiting poster's job it prepared last, whose first post it
    // looks for next without sleeping, and until when (null once it looked).
    const Job* awaited_ = nullptr;
    int64_t awaited_until_ = 0;
    // The worker thread's own: how late its timed sleeps end, about nine in ten of them sooner
    // (a running quantile; a virtual core's wake-ups often take 50-150 us, now and then far more).
    int64_t wake_late_ns_ = 50000; // a first guess, learned from the first sleeps
    std::atomic<Job*> inbox_ { nullptr };
    Job* jobs_ = nullptr; // the worker thread's own
    std::atomic<int> attached_ { 0 };
    std::atomic<uint32_t> wake_word_ { 0 };
    std::atomic<bool> stopping_ { false };
    std::atomic<int> tid_ { 0 };
    std::atomic<uint32_t> ended_ { 0 };
    std::thread thread_;
};

} // namespace tenz_engine
