#pragma once
// TenzUGen streams audio through one processing method of a loaded model. Inputs: model id,
// method index, requested buffer size (all read once, at construction), then one audio input per
// method input channel; outputs: the method's output channels.
//
// Threads: constructor, next, clear and destructor run on the thread that runs the server's unit
// functions (the audio thread, or the rendering thread offline). In threaded mode run_model runs
// on a worker thread started for each complete model buffer; the audio thread waits only when it
// joins a worker that has not finished (next, destructor). No lock: thread start and join order
// every access to the model buffers.
#include <SC_PlugIn.hpp>

#include <cstdint>
#include <memory>
#include <thread>

#include "units/ring_buffer.hpp"

class ModelDesc;
struct MethodDesc;

class TenzUGen : public SCUnit {
public:
    TenzUGen();
    ~TenzUGen();
    TenzUGen(const TenzUGen&) = delete;
    TenzUGen& operator=(const TenzUGen&) = delete;

    // The working calculation function: gathers a block, runs the model at each full buffer,
    // plays a block.
    static void next(Unit* unit, int n);
    // The calculation function of a disabled unit: zeros on every output.
    static void clear(Unit* unit, int n);
    // One inference over in_model into out_model. Worker thread, or the audio thread in inline
    // mode; waits on the backend's mutex. Never throws.
    static void run_model(TenzUGen* unit);
    // The body of a worker thread: run_model with LibTorch's intra-op work kept on the worker
    // itself, since the thread lives for one buffer only.
    static void run_worker(TenzUGen* unit);

    // Obtains the rings and model buffers for buffer_size from the real-time pool; false when
    // the pool is exhausted (what was obtained stays in the fields for free_buffers).
    bool alloc_buffers();
    // Joins a running worker, then returns every block; a second call releases nothing.
    void free_buffers();

    ModelDesc* model;
    const MethodDesc* method;
    int32_t in_dim;
    int32_t out_dim;
    int32_t buffer_size;
    float* in_model; // in_dim channels of buffer_size samples, channel k at k * buffer_size
    float* out_model; // out_dim channels, same layout
    RingBuffer* in_rings;
    RingBuffer* out_rings;
    bool ready;
    bool use_thread;
    std::unique_ptr<std::thread> worker;

    // Samples gathered since the last full buffer, for a method without input channels (no
    // ring to tell).
    int32_t gathered;
    // Each kind of failure is printed once per unit, so that a broken model does not flood the
    // console at every buffer.
    bool reported_thread_failure;
    bool reported_model_failure;

private:
    // The body of next, which holds off cancellation of the audio thread around it.
    static void process(TenzUGen* unit, int n);
    // The model buffer size for a requested size r: the model's minimum for r below it (inline
    // for negative r), else the smallest power of two not below r. 0 when the size is outside
    // the supported range (printed).
    int32_t choose_buffer_size();
    // Input and output counts against the method's; false (printed) when the synth differs.
    bool counts_match() const;
    void disable(bool clear_outputs);
    void join_worker();
    void start_worker();
    static void report_model_failure(TenzUGen* unit, const char* what);
};
