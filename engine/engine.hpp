#pragma once
// The process's workers, its console printer and its thread policy: what runs models and prints
// beside the audio thread. Started once, at plug-in load, off the audio thread; never destroyed
// (a server may quit while units still run), its threads are stopped at process exit.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/console_queue.hpp"
#include "engine/job.hpp"
#include "engine/thread_policy.hpp"
#include "engine/worker.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_engine {

class Engine {
public:
    // Starts the printer and the policy's workers; a second call does nothing and returns the
    // first call's result. `sink` prints one text (the server's print function). Non-real-time
    // thread. False when no worker could start (the reason is printed).
    bool start(const ThreadPolicy& policy, void (*sink)(const char* text));
    bool started() const { return !workers_.empty(); }
    // True once stop has begun: workers no longer take jobs. Any thread.
    bool stopped() const { return stopping_.load(std::memory_order_acquire); }
    // Gives the job to the worker with the fewest jobs; false when there is no worker. Any
    // thread, lock-free (supernova's DSP threads may attach at once).
    bool attach(Job& job) TENZ_NONBLOCKING;

    // Runs `fn(context)` once on every worker that has no job attached now, all at the same time,
    // and returns when each has finished: work that each thread must have done before units
    // reach it (a new model's first calls at each size), kept off the workers that units play
    // on. Non-real-time thread; waits for those workers.
    void run_on_idle_workers(void (*fn)(void* context), void* context);

    // Messages for the console from any thread; the printer thread prints them.
    ConsoleQueue& console() TENZ_NONBLOCKING { return console_; }
    // Prints what the queue holds now, on the calling thread. Non-real-time threads.
    void flush_console();

    // The most a real-time unit waits at a buffer boundary for a late worker: a quarter of the
    // server's block, or what set_grace_ns fixed (a test host that does not keep real time).
    int64_t grace_ns(int64_t block_ns) const TENZ_NONBLOCKING;
    void set_grace_ns(int64_t ns) { fixed_grace_ns_.store(ns); }
    // Records the thread that runs real-time units, so that the workers can be placed below it.
    // The audio thread, once per unit construction; one atomic load when nothing changed.
    void note_audio_thread() TENZ_NONBLOCKING;
    const ThreadPolicy& policy() const { return policy_; }

    // Stops the workers and the printer (at process exit). Non-real-time thread.
    void stop();

private:
    void print_loop();
    // Puts the workers' scheduling just below the audio thread's. The printer thread.
    void place_workers(int audio_tid);

    ThreadPolicy policy_;
    void (*sink_)(const char*) = nullptr;
    std::vector<std::unique_ptr<Worker>> workers_;
    ConsoleQueue console_;
    std::thread printer_;
    std::atomic<bool> stopping_ { false };
    std::atomic<uint32_t> printer_wake_ { 0 };
    std::atomic<int64_t> fixed_grace_ns_ { 0 };
    std::atomic<int> audio_tid_ { 0 };
    int placed_tid_ = 0; // the printer thread's own, as is placed_priority_
    int placed_priority_ = 0;
    std::once_flag started_;
    bool start_result_ = false;
};

// The process's engine.
Engine& engine() TENZ_NONBLOCKING;

} // namespace tenz_engine
