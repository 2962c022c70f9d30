#pragma once
// The worker's side of a TenzUGen: the record the unit hands its buffers through, and what the
// worker does with it. Free of the server's headers: the audio thread's side is tenz_ugen.cpp.
//
// Threads: the record is laid out by the unit's constructor (the audio thread) in the unit's
// real-time block; prepare, run and retire run on the unit's worker; release_stage on the
// non-real-time thread, after the unit is gone.
#include <cstdint>

#include "engine/job.hpp"
#include "realtime/nonblocking.hpp"

class ModelDesc;
class MethodRunner;
struct MethodDesc;

// What a unit's worker uses: it lives at the start of the unit's real-time block, before the
// buffers, and is freed only once the worker has let go of it (see the unit's destructor).
struct UnitWork : tenz_engine::Job {
    // Points prepare_fn, run_fn and retire_fn at the worker's side below.
    UnitWork() TENZ_NONBLOCKING;

    ModelDesc* desc = nullptr;
    const MethodDesc* method = nullptr; // published descriptions are never freed
    int32_t model_id = 0;
    int32_t node_id = 0; // the synth's, for the console
    int32_t buffer_size = 0;
    int32_t in_dim = 0;
    int32_t out_dim = 0;
    int32_t fade_samples = 0; // the crossfade of a reload
    float* in_halves[2] = { nullptr, nullptr }; // in_dim channels of buffer_size, channel k at k * buffer_size
    float* out_halves[2] = { nullptr, nullptr }; // out_dim channels, same layout
    // The worker's own.
    MethodRunner* runner = nullptr;
    bool reported_unfit = false;
};

// Called on the worker right before and right after each buffer of a unit, for tests and
// benchmarks that must hold or time the workers; null (the default) calls nothing. Set before
// units run.
struct BufferObserver {
    void (*before)() = nullptr;
    void (*after)() = nullptr;
};
BufferObserver& buffer_observer();

// The non-real-time stage of a freed unit's clean-up: waits until the worker has let go of the
// job (at most the buffer it runs), so that the real-time stage can return the block. The
// non-real-time thread; waits on the worker.
bool wait_for_retired(UnitWork& work);
