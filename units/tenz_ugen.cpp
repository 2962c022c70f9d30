#include "units/tenz_ugen.hpp"

#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "plugin/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "units/cancel_guard.hpp"
#include "units/unit_inputs.hpp"

namespace {
// Inputs before the audio inputs: model id, method index, requested buffer size.
constexpr int32_t index_inputs = 3;
// The largest power of two in the signed 32-bit range.
constexpr int64_t largest_buffer_size = int64_t(1) << 30;

float* channel(float* buffer, int32_t k, int32_t size) { return buffer + static_cast<size_t>(k) * size; }
} // namespace

// The server has filled the unit base; the base is left alone (no SCUnit() initialiser, which
// would zero it).
TenzUGen::TenzUGen()
    : model(nullptr), method(nullptr), in_dim(0), out_dim(0), buffer_size(0), in_model(nullptr), out_model(nullptr),
      in_rings(nullptr), out_rings(nullptr), ready(false), use_thread(true), worker(nullptr), gathered(0),
      reported_thread_failure(false), reported_model_failure(false) {
    if (mNumInputs < static_cast<uint32>(index_inputs)) {
        // Only a hand-made synth definition gets here; the inputs to read do not exist.
        ft->fPrint("TenzBackend: TenzUGen needs %d inputs before its audio inputs, the unit has %d; disabling\n",
                   index_inputs, static_cast<int>(mNumInputs));
        disable(true);
        return;
    }
    const int32_t id = input_to_int(in0(0));
    model = model_registry.get(static_cast<uint16_t>(id), true);
    if (!model) {
        ft->fPrint("TenzBackend: model %d not found\n", id);
    } else {
        const int32_t index = input_to_int(in0(1));
        method = model->get_method(static_cast<uint16_t>(index), true);
        if (!method)
            ft->fPrint("TenzBackend: method %d not found\n", index);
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

    if (!alloc_buffers()) {
        free_buffers();
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via ServerOptions)\n", "Tenz");
        // Zeroed all the same: the units after this one read its first sample in their constructors.
        disable(true);
        return;
    }
    if (static_cast<int32_t>(mBufLength) > buffer_size) {
        ft->fPrint("TenzBackend: blockSize(%d) larger than model bufferSize(%d), disabling\n",
                   static_cast<int>(mBufLength), buffer_size);
        disable(true);
        return;
    }
    // Offline the render waits for every block anyway, and a worker would only add latency.
    if (!mWorld->mRealTime)
        use_thread = false;

    ready = true;
    mCalcFunc = &TenzUGen::next;
    ft->fClearUnitOutputs(this, 1);
}

TenzUGen::~TenzUGen() {
    free_buffers();
    worker.reset();
}

bool TenzUGen::counts_match() const {
    const int32_t inputs = static_cast<int32_t>(mNumInputs) - index_inputs;
    const int32_t outputs = static_cast<int32_t>(mNumOutputs);
    bool match = true;
    if (inputs != in_dim) {
        ft->fPrint("TenzBackend: method %s takes %d audio inputs, the unit has %d; disabling\n", method->name.c_str(),
                   in_dim, inputs);
        match = false;
    }
    if (outputs != out_dim) {
        ft->fPrint("TenzBackend: method %s gives %d outputs, the unit has %d; disabling\n", method->name.c_str(),
                   out_dim, outputs);
        match = false;
    }
    return match;
}

int32_t TenzUGen::choose_buffer_size() {
    const int32_t requested = input_to_int(in0(2));
    const int32_t minimum = model->minBufferSize.load();
    int64_t size;
    if (requested < 0) {
        use_thread = false;
        size = minimum;
    } else if (requested < minimum) {
        size = minimum;
    } else {
        size = 1;
        while (size < requested)
            size <<= 1;
    }
    if (size > largest_buffer_size || size < 1) {
        ft->fPrint("TenzBackend: bufferSize(%d) larger than the largest supported (%d), disabling\n",
                   requested >= minimum ? requested : minimum, static_cast<int>(largest_buffer_size));
        return 0;
    }
    // Element counts of the model buffers must fit the signed 32-bit range.
    const int64_t channels = in_dim > out_dim ? in_dim : out_dim;
    if (channels * size > INT32_MAX) {
        ft->fPrint("TenzBackend: bufferSize(%d) too large for %d channels, disabling\n", static_cast<int>(size),
                   static_cast<int>(channels));
        return 0;
    }
    return static_cast<int32_t>(size);
}

bool TenzUGen::alloc_buffers() {
    World* world = mWorld;
    const int32_t size = buffer_size;
    // A side without channels (a generator has no inputs) needs no memory: its fields stay null.
    if (in_dim > 0 && !(in_rings = alloc_ring_buffers(world, static_cast<uint64_t>(size), in_dim)))
        return false;
    if (out_dim > 0 && !(out_rings = alloc_ring_buffers(world, static_cast<uint64_t>(size), out_dim)))
        return false;
    const size_t in_bytes = static_cast<size_t>(in_dim * size) * sizeof(float);
    const size_t out_bytes = static_cast<size_t>(out_dim * size) * sizeof(float);
    if (in_dim > 0 && !(in_model = static_cast<float*>(ft->fRTAlloc(world, in_bytes))))
        return false;
    if (out_dim > 0 && !(out_model = static_cast<float*>(ft->fRTAlloc(world, out_bytes))))
        return false;
    if (in_model)
        std::memset(in_model, 0, in_bytes);
    if (out_model)
        std::memset(out_model, 0, out_bytes);
    return true;
}

void TenzUGen::free_buffers() {
    join_worker();
    World* world = mWorld;
    if (in_model) {
        ft->fRTFree(world, in_model);
        in_model = nullptr;
    }
    if (out_model) {
        ft->fRTFree(world, out_model);
        out_model = nullptr;
    }
    free_ring_buffers(world, in_rings);
    in_rings = nullptr;
    free_ring_buffers(world, out_rings);
    out_rings = nullptr;
}

void TenzUGen::disable(bool clear_outputs) {
    mDone = 1;
    mCalcFunc = &TenzUGen::clear;
    if (clear_outputs)
        ft->fClearUnitOutputs(this, 1);
}

void TenzUGen::clear(Unit* unit, int n) { ft->fClearUnitOutputs(unit, n); }

void TenzUGen::next(Unit* base, int n) {
    const int cancel_state = hold_cancellation();
    process(static_cast<TenzUGen*>(base), n);
    release_cancellation(cancel_state);
}

void TenzUGen::process(TenzUGen* unit, int n) {
    Unit* base = unit;
    if (!unit->ready || unit->mDone || !unit->model->backend.module_loaded()) {
        ft->fClearUnitOutputs(base, n);
        return;
    }
    const int32_t block = static_cast<int32_t>(unit->mBufLength);
    const int32_t size = unit->buffer_size;

    for (int32_t k = 0; k < unit->in_dim; ++k)
        unit->in_rings[k].put(unit->in(index_inputs + k), block);
    bool complete;
    if (unit->in_dim > 0) {
        complete = unit->in_rings[0].full;
    } else {
        // Counted as a ring would fill: the buffer is complete once it has gathered `size`
        // samples, and what a call brings beyond that is dropped with the drained ring.
        unit->gathered += block;
        complete = unit->gathered >= size;
        if (complete)
            unit->gathered = 0;
    }

    if (complete) {
        if (unit->use_thread)
            unit->join_worker();
        for (int32_t k = 0; k < unit->in_dim; ++k)
            unit->in_rings[k].get(channel(unit->in_model, k, size), size);
        if (!unit->use_thread)
            run_model(unit);
        // Threaded, out_model still holds the previous buffer's result (zeros at first): one
        // model buffer of latency on top of the ring's.
        for (int32_t k = 0; k < unit->out_dim; ++k)
            unit->out_rings[k].put(channel(unit->out_model, k, size), size);
        if (unit->use_thread)
            unit->start_worker();
    }

    for (int32_t k = 0; k < unit->out_dim; ++k)
        unit->out_rings[k].get(unit->out(k), block);
}

void TenzUGen::join_worker() {
    if (!worker || !worker->joinable())
        return;
    try {
        worker->join();
    } catch (const std::exception&) {
        // join fails only for a thread that cannot be joined, which joinable() has ruled out.
    }
}

// Starting a thread allocates the thread object and its start record on the heap and creates an
// operating-system thread, once per model buffer: that is what keeps the inference, with all
// its allocations and its wait on the model's mutex, off the audio thread.
void TenzUGen::start_worker() {
    try {
        worker.reset(new std::thread(&TenzUGen::run_worker, this));
    } catch (const std::exception& e) {
        // The old thread object is joined already. Running this buffer here keeps the timing of
        // threaded mode: its result is published at the next full buffer, as a worker's would be.
        worker.reset();
        if (!reported_thread_failure) {
            reported_thread_failure = true;
            ft->fPrint("TenzBackend: can't start a worker thread (%s), running the model inline\n", e.what());
        }
        run_model(this);
    }
}

void TenzUGen::run_worker(TenzUGen* unit) {
    limit_intra_op_threads();
    run_model(unit);
}

void TenzUGen::run_model(TenzUGen* unit) {
    try {
        const int32_t size = unit->buffer_size;
        std::vector<float*> in_buffers;
        in_buffers.reserve(static_cast<size_t>(unit->in_dim));
        for (int32_t k = 0; k < unit->in_dim; ++k)
            in_buffers.push_back(channel(unit->in_model, k, size));
        std::vector<float*> out_buffers;
        out_buffers.reserve(static_cast<size_t>(unit->out_dim));
        for (int32_t k = 0; k < unit->out_dim; ++k)
            out_buffers.push_back(channel(unit->out_model, k, size));
        std::string name = unit->method->name;
        unit->model->settings_before_inference();
        unit->model->backend.perform(std::move(in_buffers), std::move(out_buffers), size, std::move(name), 1);
        unit->model->settings_after_inference();
    } catch (const std::exception& e) {
        report_model_failure(unit, e.what());
    } catch (...) {
        report_model_failure(unit, "unknown error");
    }
}

// Nothing may leave run_model: on a worker it would end the server, inline it would unwind into
// it. out_model keeps its last good contents, which the unit goes on playing.
void TenzUGen::report_model_failure(TenzUGen* unit, const char* what) {
    if (unit->reported_model_failure)
        return;
    unit->reported_model_failure = true;
    ft->fPrint("TenzBackend: method %s failed (%s), repeating the last buffer\n", unit->method->name.c_str(), what);
}
