#include "engine/engine.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "console/console.hpp"
#include "engine/dsp_threads.hpp"
#include "engine/futex.hpp"

namespace tenz_engine {

namespace {
// The printer looks at its queue this often; messages are for people, a few milliseconds do not
// matter, and the audio thread never has to wake it.
constexpr int64_t print_interval_ns = 20000000;
// At exit each worker finishes the buffer it runs; the process does not wait longer than this for
// all of them together (a worker stuck in a model is left running).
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

bool Engine::start(const ThreadPolicy& policy) {
    std::call_once(started_, [&] {
        policy_ = policy;
        if (policy.wait_ms > 0)
            fixed_grace_ns_.store(int64_t(policy.wait_ms) * 1000000);
        setup_.intra_op_threads.store(policy.intra_op_threads);
        setup_.offline_looks = process_cores().size() >= 2;
        for (int k = 0; k < policy.workers; ++k) {
            auto worker = std::make_unique<Worker>();
            if (!worker->start(&setup_))
                break;
            workers_.push_back(std::move(worker));
        }
        try {
            printer_ = std::thread(&Engine::print_loop, this);
        } catch (const std::system_error&) {
            // Without a printer the console's queue still goes out with the next line printed at
            // once, and at exit.
        }
        if (workers_.empty()) {
            tenz_console::console().print(tenz_console::Stream::post,
                                          "TenzBackend: can't start a worker thread, TenzUGen stays silent\n");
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
    // An offline render waits for each buffer in turn, so its jobs never run side by side: one
    // worker serves them all, and only its intra-op team exists (idle teams slow every team down).
    Worker* least = workers_.front().get();
    if (job.period_ns > 0)
        for (const auto& worker : workers_)
            if (worker->load() < least->load())
                least = worker.get();
    least->attach(job);
    return true;
}

int64_t Engine::grace_ns(int64_t block_ns) const {
    const int64_t fixed = fixed_grace_ns_.load(std::memory_order_relaxed);
    return fixed > 0 ? fixed : block_ns / 4;
}

void Engine::note_audio_thread() {
    // pthread_self reads the thread pointer: no system call on the audio thread when nothing changed.
    TENZ_RT_CALL_BEGIN
    const pthread_t self = pthread_self();
    TENZ_RT_CALL_END
    if (pthread_equal(audio_thread_.load(std::memory_order_relaxed), self))
        return;
    audio_thread_.store(self, std::memory_order_relaxed);
    // gettid never waits (tests/sanitizer/rtsan.supp lets the run-time check pass it), and comes only
    // when the thread that builds units changed.
    TENZ_RT_CALL_BEGIN
    audio_tid_.store(this_thread_id(), std::memory_order_relaxed);
    TENZ_RT_CALL_END
}

int Engine::settle_intra_op_threads(bool real_time) {
    std::call_once(intra_op_settled_, [&] {
        const int threads = real_time ? policy_.intra_op_threads : policy_.offline_intra_op_threads;
        if (threads == setup_.intra_op_threads.load())
            return;
        setup_.intra_op_threads.store(threads);
        // A worker applies it before its next buffer; idle workers never start intra-op threads.
        setup_.generation.fetch_add(1, std::memory_order_release);
    });
    return intra_op_threads();
}

void Engine::stop() {
    if (stopping_.exchange(true))
        return;
    const int64_t deadline = monotonic_ns() + stop_wait_ns;
    for (auto& worker : workers_)
        worker->stop(deadline);
    printer_wake_.fetch_add(1);
    futex_wake_all(printer_wake_);
    if (printer_.joinable())
        printer_.join();
    tenz_console::console().flush();
}

void Engine::check_dsp_threads() {
    dsp_threads_checked_ = true;
    const DspThreadPlan plan = plan_beside_dsp_threads(process_cores(), pinned_thread_cores());
    if (!plan.crowded)
        return;
    // Through the queue, as the placement line: this runs on the printer thread.
    tenz_console::console().post(
        tenz_console::Stream::post,
        "TenzBackend: supernova's %d DSP threads take every core the workers may use (%s): a ParGroup then "
        "costs the audio thread most and its threads share every core with the workers; boot it with "
        "fewer, for example -T %d (s.options.threads = %d)\n",
        plan.dsp_threads, describe_cores(plan.dsp_cores).c_str(), plan.suggested_threads, plan.suggested_threads);
}

void Engine::place_workers(int audio_tid) {
    placed_tid_ = audio_tid;
    if (!dsp_threads_checked_)
        check_dsp_threads();
    Scheduling audio;
    if (!read_scheduling(audio_tid, audio))
        return;
    Scheduling target = worker_scheduling_below(audio);
    // supernova runs units on several DSP threads, which need not all be alike: the workers stay
    // below the lowest of them.
    if (placed_ && target.runs_before(placement_))
        target = placement_;
    if (placed_ && target == placement_)
        return;
    placed_ = true;
    placement_ = target;
    bool refused = false;
    for (auto& worker : workers_)
        refused |= !apply_scheduling(worker->thread_id(), target);
    // Before their next buffer the workers pass their new scheduling on to the intra-op threads
    // they started.
    setup_.generation.fetch_add(1, std::memory_order_release);
    // Say what the workers really run at, read back from the system.
    Scheduling got = target;
    for (auto& worker : workers_) {
        Scheduling each;
        if (read_scheduling(worker->thread_id(), each) && !(each == target))
            got = each;
    }
    // Through the queue, which this thread empties next: on supernova the printer must not print
    // through the server's own function (see plugin/registration.cpp).
    tenz_console::Console& console = tenz_console::console();
    if (refused || !(got == target))
        console.post(tenz_console::Stream::post,
                     "TenzBackend: workers could not be given %s (below the audio thread's %s); they run at %s\n",
                     target.describe().c_str(), audio.describe().c_str(), got.describe().c_str());
    else
        console.post(tenz_console::Stream::post, "TenzBackend: workers at %s, below the audio thread's %s\n",
                     got.describe().c_str(), audio.describe().c_str());
}

void Engine::print_loop() {
    start_background_thread("tenz-console");
    while (!stopping_.load(std::memory_order_acquire)) {
        const uint32_t seen = printer_wake_.load();
        const int tid = audio_tid_.load(std::memory_order_relaxed);
        if (tid != 0 && tid != placed_tid_)
            place_workers(tid);
        tenz_console::console().tick(tenz_console::console_clock_ns());
        futex_wait(printer_wake_, seen, print_interval_ns);
    }
}

} // namespace tenz_engine
