#include "engine/engine.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "engine/futex.hpp"

namespace tenz_engine {

namespace {
// The printer looks at its queue this often; messages are for people, a few milliseconds do not
// matter, and the audio thread never has to wake it.
constexpr int64_t print_interval_ns = 20000000;
// At exit each worker finishes the buffer it runs; the process does not wait longer than this.
constexpr int64_t stop_wait_ns = 2000000000;

void stop_at_exit() { engine().stop(); }
} // namespace

// The first call (plug-in load, a non-real-time thread) makes the engine; every later one, on the
// audio thread too, only reads the initialised guard. Neither check can tell the two apart, so
// this one function is left out of both.
TENZ_RT_CALL_BEGIN
TENZ_NOT_RT_CHECKED Engine& engine() TENZ_NONBLOCKING {
    // Never destroyed: threads may still use it while the process ends.
    static Engine* const the_engine = new Engine();
    return *the_engine;
}
TENZ_RT_CALL_END

bool Engine::start(const ThreadPolicy& policy, void (*sink)(const char* text)) {
    std::call_once(started_, [&] {
        policy_ = policy;
        sink_ = sink;
        if (policy.wait_ms > 0)
            fixed_grace_ns_.store(int64_t(policy.wait_ms) * 1000000);
        for (int k = 0; k < policy.workers; ++k) {
            auto worker = std::make_unique<Worker>();
            if (!worker->start())
                break;
            workers_.push_back(std::move(worker));
        }
        try {
            printer_ = std::thread(&Engine::print_loop, this);
        } catch (const std::system_error&) {
            // Without a printer the queue is still drained by flush_console and at exit.
        }
        if (workers_.empty()) {
            sink_("TenzBackend: can't start a worker thread, TenzUGen stays silent\n");
            return;
        }
        // Before LibTorch's own exit handlers (registered when it was loaded, so run after this):
        // no worker is inside a model while the library is taken down.
        std::atexit(&stop_at_exit);
        start_result_ = true;
    });
    return start_result_;
}

bool Engine::attach(Job& job) {
    if (workers_.empty())
        return false;
    Worker* least = workers_.front().get();
    for (const auto& worker : workers_)
        if (worker->load() < least->load())
            least = worker.get();
    least->attach(job);
    return true;
}

void Engine::flush_console() {
    if (sink_)
        console_.drain(sink_);
}

int64_t Engine::grace_ns(int64_t block_ns) const {
    const int64_t fixed = fixed_grace_ns_.load(std::memory_order_relaxed);
    return fixed > 0 ? fixed : block_ns / 4;
}

void Engine::note_audio_thread() {
    // gettid never waits (tests/sanitizer/rtsan.supp lets the run-time check pass it); that it is
    // a system call at every unit construction is for the engine to change.
    TENZ_RT_CALL_BEGIN
    const int tid = static_cast<int>(syscall(SYS_gettid));
    TENZ_RT_CALL_END
    if (audio_tid_.load(std::memory_order_relaxed) == tid)
        return;
    audio_tid_.store(tid, std::memory_order_relaxed);
}

void Engine::stop() {
    if (stopping_.exchange(true))
        return;
    const int64_t deadline = monotonic_ns() + stop_wait_ns;
    for (auto& worker : workers_) {
        // A worker stuck in a model past the deadline is left to the process's end.
        if (monotonic_ns() < deadline)
            worker->stop();
    }
    printer_wake_.fetch_add(1);
    futex_wake_all(printer_wake_);
    if (printer_.joinable())
        printer_.join();
    flush_console();
}

void Engine::place_workers(int audio_tid) {
    placed_tid_ = audio_tid;
    const int policy = sched_getscheduler(audio_tid);
    sched_param audio {};
    if (policy < 0 || sched_getparam(audio_tid, &audio) != 0)
        return;
    // A worker one step below a real-time audio thread never preempts it, yet keeps ahead of
    // everything else on a loaded machine; beside an ordinary audio thread it stays ordinary.
    int worker_policy = SCHED_OTHER;
    sched_param worker {};
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && audio.sched_priority > 1) {
        worker_policy = SCHED_FIFO;
        worker.sched_priority = audio.sched_priority - 1;
    }
    // supernova builds units on several DSP threads of one priority: place the workers once.
    if (worker.sched_priority == placed_priority_)
        return;
    placed_priority_ = worker.sched_priority;
    bool refused = false;
    for (auto& each : workers_)
        refused |= pthread_setschedparam(each->handle(), worker_policy, &worker) != 0;
    char line[160];
    if (refused)
        std::snprintf(line, sizeof line,
                      "TenzBackend: workers could not be given real-time priority %d (below the audio thread's)\n",
                      worker.sched_priority);
    else if (worker_policy == SCHED_FIFO)
        std::snprintf(line, sizeof line, "TenzBackend: workers at real-time priority %d, below the audio thread's %d\n",
                      worker.sched_priority, audio.sched_priority);
    else
        return;
    sink_(line);
}

void Engine::print_loop() {
    while (!stopping_.load(std::memory_order_acquire)) {
        const uint32_t seen = printer_wake_.load();
        const int tid = audio_tid_.load(std::memory_order_relaxed);
        if (tid != 0 && tid != placed_tid_)
            place_workers(tid);
        console_.drain(sink_);
        futex_wait(printer_wake_, seen, print_interval_ns);
    }
}

} // namespace tenz_engine
