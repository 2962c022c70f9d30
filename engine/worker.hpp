#pragma once
// A thread that runs the jobs of the units attached to it, buffer after buffer, for the life of
// the process. It is started off the audio thread (at plug-in load) and never waits for a poster:
// a real-time poster only stores into its job, and the worker sleeps until just before that job's
// next expected post, then looks at short intervals, so that the audio thread never pays for a
// wake-up (a futex wake can cost it tens of microseconds).
#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/job.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_engine {

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread. Non-real-time thread. False when the system refused a thread.
    bool start();
    // Asks the thread to finish the buffer it runs and end; joins it. Non-real-time thread.
    void stop();
    // Gives `job` to this worker, which prepares it next. Any thread; no lock, no allocation.
    void attach(Job& job) TENZ_NONBLOCKING;
    // Ends the worker's sleep now. Any thread; one system call. The audio thread of a real-time
    // server calls it only when a unit starts or ends, never at a buffer.
    void wake() TENZ_NONBLOCKING;
    // Jobs attached and not yet retired. Any thread.
    int load() const TENZ_NONBLOCKING { return attached_.load(std::memory_order_relaxed); }
    // The thread's native handle, for its scheduling. Valid after a successful start.
    std::thread::native_handle_type handle() { return thread_.native_handle(); }

private:
    void loop();
    // Runs whatever the jobs ask; true when something was done. Sets `due` to the earliest time
    // a real-time job's next post is expected (INT64_MAX when there is none).
    bool serve(int64_t& due, int64_t& period);

    std::atomic<Job*> inbox_ { nullptr };
    Job* jobs_ = nullptr; // the worker thread's own
    std::atomic<int> attached_ { 0 };
    std::atomic<uint32_t> wake_word_ { 0 };
    std::atomic<bool> stopping_ { false };
    std::thread thread_;
};

} // namespace tenz_engine
