#pragma once
// The process's workers, the console's printer thread and its thread policy: what runs models and
// prints beside the audio thread. Started once, at plug-in load, off the audio thread; never destroyed
// (a server may quit while units still run), its threads are stopped at process exit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "engine/job.hpp"
#include "engine/thread_policy.hpp"
#include "engine/thread_scheduling.hpp"
#include "engine/worker.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_engine {

class Engine {
public:
    // Starts the console's printer and the policy's workers; a second call does nothing and
    // returns the first call's result. Non-real-time thread. False when no worker could start
    // (the reason is printed).
    bool start(const ThreadPolicy& policy);
    bool started() const { return !workers_.empty(); }
    // True once stop has begun: workers no longer take jobs. Any thread.
    bool stopped() const { return stopping_.load(std::memory_order_acquire); }
    // Gives a real-time job to the worker with the fewest jobs, an offline one to the first worker;
    // false when there is no worker. Any thread, lock-free (supernova's DSP threads may attach at
    // once).
    bool attach(Job& job) TENZ_NONBLOCKING;

    // Runs `fn(context, rank)` once on every worker that has no job attached now, all at the same
    // time, and returns when each has finished: work that each thread must have done before units
    // reach it (a new model's first calls at each size), kept off the workers that units play
    // on. Ranks count the idle workers from 0, starting at the worker that units reach last, so
    // that work only one worker needs (the largest sizes) stays on the same worker, and in one
    // heap, from call to call. Non-real-time thread; waits for those workers.
    void run_on_idle_workers(void (*fn)(void* context, int rank), void* context);

    // The most a real-time unit waits at a buffer boundary for a late worker: a quarter of the
    // server's block, or what set_grace_ns fixed (a test host that does not keep real time).
    int64_t grace_ns(int64_t block_ns) const TENZ_NONBLOCKING;
    void set_grace_ns(int64_t ns) { fixed_grace_ns_.store(ns); }
    // What each worker runs on itself to set its intra-op threads and pass its scheduling on to
    // them (set it before start).
    void set_worker_setup(void (*apply)(int intra_op_threads, const Scheduling& own)) { setup_.apply = apply; }
    // Records the thread that runs real-time units, so that the workers can be placed below it.
    // The audio thread, once per unit construction: a comparison of pthread_self() with the last
    // one seen; the thread's system id is asked for only when the thread changed.
    void note_audio_thread() TENZ_NONBLOCKING;
    const ThreadPolicy& policy() const { return policy_; }
    // The reload fade of the units made from now on, for a test host or benchmark that compares
    // units with and without it in one process. The thread that makes the units, between them.
    void set_fade_ms(int ms) { policy_.fade_ms = ms; }
    // Settles LibTorch's intra-op threads once the server's mode is known (at the first model
    // load): the policy's real-time or offline count; each worker that runs models applies it
    // before its next buffer. Non-real-time thread; later calls do nothing. Returns the count chosen.
    int settle_intra_op_threads(bool real_time);
    // Whether an offline render's poster looks closely for its result just before it is due
    // rather than only sleeping until woken (see WorkerSetup). Any thread.
    bool offline_looks() const TENZ_NONBLOCKING { return setup_.offline_looks; }
    // The intra-op thread count the workers run models with now. Any thread.
    int intra_op_threads() const { return setup_.intra_op_threads.load(std::memory_order_relaxed); }

    // Stops the workers and the printer (at process exit); waits for them at most 2 s in all and
    // leaves a worker stuck in a model running. Non-real-time thread.
    void stop();

private:
    void print_loop();
    // Puts the workers' scheduling below the audio thread's and says what they got. The printer
    // thread.
    void place_workers(int audio_tid);
    // Says when supernova's DSP threads take every core the workers may use, and which -T leaves
    // them some. The printer thread, once, when the first real-time unit has shown the audio
    // thread (the server has started its DSP threads by then).
    void check_dsp_threads();

    ThreadPolicy policy_;
    std::vector<std::unique_ptr<Worker>> workers_;
    WorkerSetup setup_;
    std::once_flag intra_op_settled_;
    std::thread printer_;
    std::atomic<bool> stopping_ { false };
    std::atomic<uint32_t> printer_wake_ { 0 };
    std::atomic<int64_t> fixed_grace_ns_ { 0 };
    std::atomic<pthread_t> audio_thread_ {};
    std::atomic<int> audio_tid_ { 0 };
    // The printer thread's own: the audio thread last looked at, and the workers' placement.
    int placed_tid_ = 0;
    bool placed_ = false;
    bool dsp_threads_checked_ = false;
    Scheduling placement_;
    std::once_flag started_;
    bool start_result_ = false;
};

// The process's engine.
Engine& engine() TENZ_NONBLOCKING;

} // namespace tenz_engine
