// Work that every idle worker does once, for the non-real-time thread that asks for it.
#include "engine/engine.hpp"

#include <memory>
#include <vector>

#include "engine/futex.hpp"

namespace tenz_engine {

namespace {
// A job that does its whole work when its worker prepares it, and nothing at buffers.
struct OnceJob : Job {
    void (*fn)(void*, int) = nullptr;
    void* context = nullptr;
    int rank = 0;
};

void run_once(Job& job) {
    auto& once = static_cast<OnceJob&>(job);
    once.fn(once.context, once.rank);
}
void no_buffer(Job&, int) { }
void nothing_to_release(Job&) { }

constexpr int64_t look_ns = 100000000;
} // namespace

void Engine::run_on_idle_workers(void (*fn)(void* context, int rank), void* context) {
    std::vector<std::unique_ptr<OnceJob>> jobs;
    // Room for all first: a push that threw after its job was attached would free a record the
    // worker holds.
    jobs.reserve(workers_.size());
    // From the last worker down: attach gives units the first of the least loaded workers, so the
    // last ones are the idle ones most often, and rank 0 falls on the same worker load after load.
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
        Worker* worker = it->get();
        if (worker->load() != 0)
            continue;
        auto job = std::make_unique<OnceJob>();
        job->fn = fn;
        job->context = context;
        job->rank = static_cast<int>(jobs.size());
        job->prepare_fn = &run_once;
        job->run_fn = &no_buffer;
        job->retire_fn = &nothing_to_release;
        worker->attach(*job);
        jobs.push_back(std::move(job));
    }
    for (auto& job : jobs) {
        while (job->state.load(std::memory_order_acquire) == Job::prepare && !stopped())
            futex_wait(job->state, Job::prepare, look_ns);
        job->retiring.store(1, std::memory_order_release);
        job->worker->wake();
    }
    for (auto& job : jobs) {
        while (!job->retired.load(std::memory_order_acquire)) {
            // A worker that stopped may still hold the record: it is left to the process's end.
            if (stopped()) {
                job.release();
                break;
            }
            futex_wait(job->retired, 0, look_ns);
        }
    }
}

} // namespace tenz_engine
