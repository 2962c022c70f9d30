#include "units/tenz_ugen.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <sched.h>

#include "console/console.hpp"
#include "engine/engine.hpp"
#include "engine/futex.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "units/cancel_guard.hpp"
#include "units/rt_scope.hpp"
#include "units/unit_inputs.hpp"
#include "units/unit_work.hpp"

using tenz_engine::engine;
using tenz_engine::Job;
using tenz_engine::monotonic_ns;
using tenz_engine::spin_pause;

namespace {
// Inputs before the audio inputs: model id, method index, requested buffer size.
constexpr int32_t index_inputs = 3;
// The largest power of two in the signed 32-bit range.
constexpr int64_t largest_buffer_size = int64_t(1) << 30;
// The console hears about further dropped buffers of a unit at most this often.
constexpr int64_t drop_report_interval_ns = 5000000000;
// The job record comes first in the unit's block; the buffers after it start on a cache line.
constexpr size_t work_bytes = (sizeof(UnitWork) + 63) / 64 * 64;
// A real-time unit waiting for its worker spins this long before it yields its core: a worker on
// a core of its own answers within that, and a yield costs a system call each time.
constexpr int64_t await_spin_ns = 20000;
// Offline: how long before the buffer is due the wait starts looking, and how long it looks before
// it sleeps again (a buffer slower than the last one).
constexpr int64_t offline_look_ahead_ns = 150000;
constexpr int64_t offline_look_longest_ns = 600000;

// The non-real-time stage of a freed unit's clean-up (see unit_work.hpp).
bool wait_for_worker(World*, void* data) { return wait_for_retired(*static_cast<UnitWork*>(data)); }

// The real-time stage: the block goes back to the pool. Left alone (the process is ending) if the
// worker never let go.
void free_retired(World* world, void* data) {
    auto* work = static_cast<UnitWork*>(data);
    if (!work->retired.load(std::memory_order_acquire))
        return;
    work->~UnitWork();
    ft->fRTFree(world, data);
}
} // namespace

// The server has filled the unit base; the base is left alone (no SCUnit() initialiser, which
// would zero it).
TenzUGen::TenzUGen()
    : model(nullptr), method(nullptr), in_dim(0), out_dim(0), buffer_size(0), ready(false), use_thread(true),
      offline(false), work(nullptr), fill_pos(0), play_pos(0), fill_half(0), play_half(1), flight_half(0),
      in_flight(false), posted_once(false), block_ns(0), offline_posted_ns(0), offline_run_ns(0), dropped(0),
      dropped_reported(0), dropped_reported_ns(0) {
    RtScope scope;
    offline = !mWorld->mRealTime;
    tenz_console::console().set_offline(offline);
    if (mNumInputs < static_cast<uint32>(index_inputs)) {
        // Only a hand-made synth definition gets here; the inputs to read do not exist.
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: TenzUGen needs %d inputs before its audio inputs, the unit has %d; disabling\n", index_inputs,
            static_cast<int>(mNumInputs));
        disable(true);
        return;
    }
    // A NaN or an id outside the table would otherwise address some other model.
    const float id_input = in0(0);
    if (!(id_input > -1.0f && id_input < 65536.0f)) {
        // The same line as the setting units', so that one text reads for all three.
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: model id %g is not an id from 0 to 65535; disabling\n",
                                    static_cast<double>(id_input));
        disable(true);
        return;
    }
    const int32_t id = input_to_int(id_input);
    model = model_registry.get(static_cast<uint16_t>(id), true);
    if (!model) {
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: model %d not found\n", id);
    } else {
        // Said once, with the index as given: a 16-bit index would show -1 as 65535.
        const int32_t index = input_to_int(in0(1));
        if (index >= 0 && index < 65536)
            method = model->get_method(static_cast<uint16_t>(index), false);
        if (!method)
            tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: method %d not found\n", index);
    }
    if (!method) {
        disable(true);
        return;
    }

    in_dim = method->inDim;
    out_dim = method->outDim;
    // The unit reads and writes exactly in_dim inputs and out_dim outputs: a synth built with
    // other counts would make it touch buffers the server never gave it.
    if (!counts_match()) {
        disable(true);
        return;
    }
    buffer_size = choose_buffer_size();
    if (buffer_size == 0) {
        disable(true);
        return;
    }
    if (static_cast<int32_t>(mBufLength) > buffer_size) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: blockSize(%d) larger than model bufferSize(%d), disabling\n",
                                    static_cast<int>(mBufLength), buffer_size);
        disable(true);
        return;
    }
    // Offline the render waits for every buffer anyway, and threading would only add latency.
    if (offline)
        use_thread = false;

    if (!alloc_work()) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "%s: alloc failed, increase server's RT memory (e.g. via ServerOptions)\n", "Tenz");
        // Zeroed all the same: the units after this one read its first sample in their constructors.
        disable(true);
        return;
    }
    work->desc = model;
    work->method = method;
    work->model_id = id;
    work->node_id = mParent ? mParent->mNode.mID : -1;
    const double rate = mWorld->mSampleRate > 0 ? mWorld->mSampleRate : 48000.0;
    block_ns = static_cast<int64_t>(1e9 * mBufLength / rate);
    work->fade_samples = static_cast<int32_t>(rate * engine().policy().fade_ms / 1000.0);
    if (!offline) {
        work->period_ns = static_cast<int64_t>(1e9 * buffer_size / rate);
        // As if a buffer had been posted a period ago: the worker looks at short intervals from
        // now until the first buffer comes, which is full within a few blocks of this one (the
        // first plays in this same cycle), and an inline unit waits only a fraction of a block.
        work->poster_waits = !use_thread;
        work->poster_wait_ns = engine().grace_ns(block_ns);
        work->posted_ns.store(monotonic_ns() - work->period_ns, std::memory_order_relaxed);
        work->poster_cpu.store(tenz_engine::current_cpu(), std::memory_order_relaxed);
        engine().note_audio_thread();
    }
    if (!engine().attach(*work)) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: no worker thread to run the model, disabling\n");
        work->~UnitWork();
        TENZ_SERVER_RT(fRTFree)(mWorld, work);
        work = nullptr;
        disable(true);
        return;
    }

    ready = true;
    mCalcFunc = &TenzUGen::next;
    TENZ_SERVER_RT(fClearUnitOutputs)(this, 1);
}

// A unit freed while its worker runs does not wait: the worker retires the job after the buffer
// it runs, and the block goes back to the pool through an asynchronous command (its
// non-real-time stage waits for the worker, its real-time clean-up frees).
TenzUGen::~TenzUGen() TENZ_NONBLOCKING {
    RtScope scope;
    if (!work)
        return;
    work->retiring.store(1, std::memory_order_release);
    work->worker->wake();
    TENZ_SERVER_RT(fDoAsynchronousCommand)
    (mWorld, nullptr, nullptr, work, &wait_for_worker, nullptr, nullptr, &free_retired, 0, nullptr);
    work = nullptr;
}

bool TenzUGen::counts_match() const {
    const int32_t inputs = static_cast<int32_t>(mNumInputs) - index_inputs;
    const int32_t outputs = static_cast<int32_t>(mNumOutputs);
    bool match = true;
    if (inputs != in_dim) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: method %s takes %d audio inputs, the unit has %d; disabling\n",
                                    method->name.c_str(), in_dim, inputs);
        match = false;
    }
    if (outputs != out_dim) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: method %s gives %d outputs, the unit has %d; disabling\n",
                                    method->name.c_str(), out_dim, outputs);
        match = false;
    }
    return match;
}

int32_t TenzUGen::choose_buffer_size() {
    const int32_t requested = input_to_int(in0(2));
    const int32_t minimum = model->minBufferSize.load();
    int64_t size;
    if (requested < 0) {
        // Inline at the smallest size the model allows that still holds a block: the model's
        // minimum, else the power of two that covers the block.
        use_thread = false;
        size = minimum;
        if (size < static_cast<int64_t>(mBufLength)) {
            size = 1;
            while (size < static_cast<int64_t>(mBufLength))
                size <<= 1;
        }
    } else if (requested < minimum) {
        size = minimum;
    } else {
        size = 1;
        while (size < requested)
            size <<= 1;
    }
    if (size > largest_buffer_size || size < 1) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: bufferSize(%d) larger than the largest supported (%d), disabling\n",
                                    requested >= minimum ? requested : minimum, static_cast<int>(largest_buffer_size));
        return 0;
    }
    // Element counts of the model buffers must fit the signed 32-bit range.
    const int64_t channels = in_dim > out_dim ? in_dim : out_dim;
    if (channels * size > INT32_MAX) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: bufferSize(%d) too large for %d channels, disabling\n",
                                    static_cast<int>(size), static_cast<int>(channels));
        return 0;
    }
    return static_cast<int32_t>(size);
}

bool TenzUGen::alloc_work() {
    const size_t in_samples = static_cast<size_t>(in_dim) * static_cast<size_t>(buffer_size);
    const size_t out_samples = static_cast<size_t>(out_dim) * static_cast<size_t>(buffer_size);
    const size_t bytes = work_bytes + 2 * (in_samples + out_samples) * sizeof(float);
    void* block = TENZ_SERVER_RT(fRTAlloc)(mWorld, bytes);
    if (!block)
        return false;
    work = new (block) UnitWork();
    auto* samples = reinterpret_cast<float*>(static_cast<char*>(block) + work_bytes);
    std::memset(samples, 0, 2 * (in_samples + out_samples) * sizeof(float));
    work->buffer_size = buffer_size;
    work->in_dim = in_dim;
    work->out_dim = out_dim;
    for (int h = 0; h < 2; ++h) {
        if (in_dim > 0)
            work->in_halves[h] = samples + h * in_samples;
        if (out_dim > 0)
            work->out_halves[h] = samples + 2 * in_samples + h * out_samples;
    }
    return true;
}

void TenzUGen::disable(bool clear_outputs) {
    mDone = 1;
    mCalcFunc = &TenzUGen::clear;
    if (clear_outputs)
        TENZ_SERVER_RT(fClearUnitOutputs)(this, 1);
}

void TenzUGen::clear(Unit* unit, int n) { TENZ_SERVER_RT(fClearUnitOutputs)(unit, n); }

void TenzUGen::next(Unit* base, int n) {
    const int cancel_state = hold_cancellation();
    {
        RtScope scope;
        process(static_cast<TenzUGen*>(base), n);
    }
    release_cancellation(cancel_state);
}

void TenzUGen::process(TenzUGen* unit, int n) {
    Unit* base = unit;
    // A model freed while the unit plays is the worker's to notice: it says so once and plays silence.
    if (!unit->ready || unit->mDone) {
        TENZ_SERVER_RT(fClearUnitOutputs)(base, n);
        return;
    }
    const int32_t size = unit->buffer_size;
    UnitWork& work = *unit->work;
    // A block that does not divide the buffer is split at the boundary, so that every sample
    // lands in its own buffer.
    for (int32_t done = 0; done < n;) {
        const int32_t part = std::min(n - done, size - unit->fill_pos);
        float* filling = work.in_halves[unit->fill_half];
        for (int32_t k = 0; k < unit->in_dim; ++k) {
            float* to = filling + static_cast<size_t>(k) * size + unit->fill_pos;
            if (unit->inRate(index_inputs + k) == calc_FullRate)
                std::memcpy(to, unit->in(index_inputs + k) + done, sizeof(float) * part);
            else
                // A constant or control-rate input is one value: held over the block.
                std::fill(to, to + part, unit->in0(index_inputs + k));
        }
        unit->fill_pos += part;
        if (unit->fill_pos == size) {
            unit->boundary();
            unit->fill_pos = 0;
        }
        const float* playing = work.out_halves[unit->play_half];
        for (int32_t k = 0; k < unit->out_dim; ++k)
            std::memcpy(unit->out(k) + done, playing + static_cast<size_t>(k) * size + unit->play_pos,
                        sizeof(float) * part);
        unit->play_pos += part;
        done += part;
    }
}

void TenzUGen::boundary() {
    // In real time an inline unit's first boundary waits up to two graces in all, for the prepare
    // and for the buffer together, as long as the two waits could take apart: the worker wakes for
    // the new note and makes its voice before it runs the first buffer, and a worker that woke late
    // still has what the quick prepare left, where a wait of its own for each would lose the buffer.
    const bool first_inline = !use_thread && !posted_once;
    const int64_t first_deadline = first_inline ? wait_deadline(2) : 0;
    const auto deadline = [&] { return first_inline ? first_deadline : wait_deadline(1); };
    // The worker still has the job (preparing, or the previous buffer): keep time rather than wait.
    if (!work->is_free() && !await_free(deadline())) {
        note_drop();
        play_pos = 0;
        return;
    }
    if (in_flight) {
        play_half = flight_half;
        in_flight = false;
    }
    post();
    if (!use_thread) {
        if (await_free(deadline())) {
            play_half = flight_half;
            in_flight = false;
        } else {
            note_drop();
        }
    }
    play_pos = 0;
}

int64_t TenzUGen::wait_deadline(int graces) const {
    return offline ? 0 : monotonic_ns() + graces * engine().grace_ns(block_ns);
}

void TenzUGen::post() {
    work->half = fill_half;
    if (!offline) {
        work->posted_ns.store(monotonic_ns(), std::memory_order_relaxed);
        work->poster_cpu.store(tenz_engine::current_cpu(), std::memory_order_relaxed);
    } else if (engine().offline_looks())
        offline_posted_ns = monotonic_ns();
    work->state.store(Job::posted, std::memory_order_release);
    // Offline the worker may be asleep and is told; in real time it is already looking, and a
    // wake-up would cost the audio thread more than the whole hand-off.
    if (offline)
        work->worker->wake();
    flight_half = fill_half;
    in_flight = true;
    posted_once = true;
    fill_half ^= 1;
}

bool TenzUGen::await_free(int64_t deadline) {
    if (offline) {
        // Offline only: a render waits for every buffer, so that its output is exact. It sleeps
        // until shortly before the buffer is due (as long as the last one took) and looks closely
        // from there, since being woken at every buffer costs a heavy model's render a few percent.
        const int64_t look_from = offline_posted_ns + offline_run_ns - offline_look_ahead_ns;
        for (;;) {
            const uint32_t state = work->state.load(std::memory_order_acquire);
            const int64_t now = monotonic_ns();
            if (state == Job::idle || state == Job::done) {
                if (state == Job::done && offline_posted_ns != 0)
                    offline_run_ns = now - offline_posted_ns;
                offline_posted_ns = 0;
                return true;
            }
            if (offline_posted_ns != 0 && now >= look_from && now < look_from + offline_look_longest_ns) {
                spin_pause();
                continue;
            }
            const int64_t sleep_ns = offline_posted_ns != 0 && now < look_from ? look_from - now : 100000000;
            TENZ_RT_SAFE(tenz_engine::futex_wait(work->state, state, sleep_ns));
        }
    }
    const int64_t spin_until = monotonic_ns() + await_spin_ns;
    while (!work->is_free()) {
        const int64_t now = monotonic_ns();
        if (now >= deadline)
            return false;
        if (now < spin_until) {
            spin_pause();
        } else {
            // The worker may be waiting for this very core: an ordinary audio thread that only
            // spun would keep it off until the scheduler took the core away, which on two cores
            // comes after the grace, so every inline buffer would drop. A yield never sleeps; it
            // lets whatever waits here run first and returns, and the deadline above still holds.
            // Behind a real-time audio thread the workers never run first, and it returns at once.
            TENZ_RT_SAFE(sched_yield());
        }
    }
    return true;
}

void TenzUGen::note_drop() {
    // Warming up is not slowness: the first buffers are silent until the worker is ready.
    if (work->state.load(std::memory_order_acquire) == Job::prepare)
        return;
    ++dropped;
    const int64_t now = monotonic_ns();
    if (dropped_reported == 0) {
        tenz_console::console().post(
            tenz_console::Stream::post,
            "TenzBackend: method %s is slower than its buffer (%d samples): dropped %u buffer so "
            "far, playing the last result again (model %d, node %d)\n",
            method->name.c_str(), buffer_size, dropped, work->model_id, work->node_id);
    } else if (now - dropped_reported_ns < drop_report_interval_ns) {
        return;
    } else {
        tenz_console::console().post(tenz_console::Stream::post,
                                     "TenzBackend: method %s dropped %u buffers so far (model %d, node %d)\n",
                                     method->name.c_str(), dropped, work->model_id, work->node_id);
    }
    dropped_reported = dropped;
    dropped_reported_ns = now;
}
