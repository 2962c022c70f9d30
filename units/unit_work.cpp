#include "units/unit_work.hpp"

#include <cstring>
#include <new>

#include "console/console.hpp"
#include "engine/engine.hpp"
#include "engine/futex.hpp"
#include "registry/model_desc.hpp"

using tenz_engine::engine;
using tenz_engine::Job;

namespace {
// The unit's worker. Lays the method's tensors over the unit's buffers and makes the unit's voice of
// the model. Nothing is called here: the load warmed the workers, and a note's first buffer must
// not wait for calls on silence.
void prepare_work(Job& job) {
    auto& work = static_cast<UnitWork&>(job);
    const MethodDesc& m = *work.method;
    work.runner = new (std::nothrow) MethodRunner(work.desc->backend, m.name, m.inDim, m.inRatio, m.outDim, m.outRatio,
                                                  work.buffer_size, work.in_halves, work.out_halves);
    if (work.runner) {
        work.runner->set_fade(work.fade_samples);
        work.runner->set_rehearsing(work.poster_waits && work.period_ns > 0);
        work.runner->prepare();
    }
}

// The unit's worker: one buffer, with the model's settings passes around it.
void run_work(Job& job, int half) {
    auto& work = static_cast<UnitWork&>(job);
    if (!work.runner)
        return;
    const BufferObserver& observer = buffer_observer();
    if (observer.before)
        observer.before();
    // The writes TenzSet left reach the model before the buffer, and the values TenzGet shows
    // are read back from this voice after it.
    work.desc->settings_before_inference();
    const MethodRunner::Result result = work.runner->run(half);
    work.desc->settings_after_inference(work.runner);
    // A failed buffer is silence: playing an older result again would repeat it as a buzz while
    // the model keeps failing.
    if (result == MethodRunner::Result::failed) {
        const size_t samples = static_cast<size_t>(work.out_dim) * static_cast<size_t>(work.buffer_size);
        if (samples > 0)
            std::memset(work.out_halves[half], 0, samples * sizeof(float));
    }
    if (result == MethodRunner::Result::unfit && !work.reported_unfit) {
        work.reported_unfit = true;
        tenz_console::console().post(tenz_console::Stream::post,
                                     "TenzBackend: model %d method %s no longer fits its unit (%s), playing silence\n",
                                     work.model_id, work.method->name.c_str(), work.runner->reason().c_str());
    } else if (result == MethodRunner::Result::ran && work.reported_unfit) {
        work.reported_unfit = false;
        tenz_console::console().post(tenz_console::Stream::post,
                                     "TenzBackend: model %d method %s fits its unit again\n", work.model_id,
                                     work.method->name.c_str());
    }
    if (observer.after)
        observer.after();
}

// The unit's worker, after a buffer whose result the unit already has: whatever the buffer left
// to do that the unit need not wait for (the voices for the next notes).
void after_work(Job& job) {
    auto& work = static_cast<UnitWork&>(job);
    if (work.runner)
        work.runner->after_run();
}

// The unit's worker, between an inline unit's buffers: a call whose result is dropped, so that
// the next buffer's call finds the worker's caches warm.
bool rehearse_work(Job& job) {
    auto& work = static_cast<UnitWork&>(job);
    return work.runner && work.runner->rehearse();
}

// The unit's worker, once the unit is gone: the voice goes with the runner.
void retire_work(Job& job) {
    auto& work = static_cast<UnitWork&>(job);
    delete work.runner;
    work.runner = nullptr;
}
} // namespace

UnitWork::UnitWork() TENZ_NONBLOCKING {
    prepare_fn = &prepare_work;
    run_fn = &run_work;
    after_fn = &after_work;
    rehearse_fn = &rehearse_work;
    retire_fn = &retire_work;
}

BufferObserver& buffer_observer() {
    static BufferObserver observer;
    return observer;
}

bool wait_for_retired(UnitWork& work) {
    while (!work.retired.load(std::memory_order_acquire)) {
        // A process that is ending has stopped its workers: the block is left to it.
        if (!engine().started() || engine().stopped())
            return true;
        tenz_engine::futex_wait(work.retired, 0, 100000000);
    }
    return true;
}
