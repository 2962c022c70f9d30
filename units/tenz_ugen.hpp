#pragma once
// TenzUGen streams audio through one processing method of a loaded model. Inputs: model id,
// method index, requested buffer size (all read once, at construction), then one audio input per
// method input channel; outputs: the method's output channels.
//
// Threads: constructor, next, clear and destructor run on the thread that runs the server's unit
// functions (the audio thread; on supernova any of its DSP threads; offline the rendering
// thread). The model itself runs on a worker of the engine, in both modes: the audio thread
// writes each block straight into the half of a double buffer being filled and plays from the
// half the worker finished, and at a buffer boundary it only stores into the unit's job. On a
// real-time server it never waits longer than the engine's grace for a late worker (two graces
// in all at an inline unit's first boundary, for its prepare and first buffer together): it plays
// the previous result again and skips that buffer. Offline it waits, so renders stay exact.
#include <SC_PlugIn.hpp>

#include <cstdint>

#include "realtime/nonblocking.hpp"

class ModelDesc;
struct MethodDesc;
struct UnitWork;

class TenzUGen : public SCUnit {
public:
    TenzUGen() TENZ_NONBLOCKING;
    ~TenzUGen() TENZ_NONBLOCKING;
    TenzUGen(const TenzUGen&) = delete;
    TenzUGen& operator=(const TenzUGen&) = delete;

    // The working calculation function: writes a block, hands over each full buffer, plays a block.
    static void next(Unit* unit, int n) TENZ_NONBLOCKING;
    // The calculation function of a disabled unit: zeros on every output.
    static void clear(Unit* unit, int n) TENZ_NONBLOCKING;

    ModelDesc* model;
    const MethodDesc* method;
    int32_t in_dim;
    int32_t out_dim;
    int32_t buffer_size;
    bool ready;
    // Threaded latency (2B - b): the result of a buffer plays from the next boundary on. Inline
    // (B - b) waits for it at its own boundary: offline without limit, in real time at most the
    // grace (a buffer whose result comes later is dropped).
    bool use_thread;
    bool offline;
    UnitWork* work; // the unit's one real-time block

    int32_t fill_pos; // samples written into the filling half
    int32_t play_pos; // samples played from the playing half
    int32_t fill_half;
    int32_t play_half;
    int32_t flight_half; // the half with the worker, while in_flight
    bool in_flight;
    bool posted_once; // a buffer has been handed over
    int64_t block_ns; // the server's block, for the grace
    // Offline: when the buffer in flight was posted, and how long the last one took to come back,
    // so that the wait sleeps until just before it is due and looks closely from there.
    int64_t offline_posted_ns;
    int64_t offline_run_ns;
    // Buffers a real-time unit skipped because its worker was late; the console learns of the
    // first at once and of more at most every few seconds.
    uint32_t dropped;
    uint32_t dropped_reported;
    int64_t dropped_reported_ns;

private:
    // The body of next, which holds off cancellation of the audio thread around it.
    static void process(TenzUGen* unit, int n) TENZ_NONBLOCKING;
    // The model buffer size for a requested size r: the model's minimum for r below it; for
    // negative r (inline) the minimum, or the power of two covering the block when that is
    // larger; else the smallest power of two not below r. 0 when the size is outside
    // the supported range (printed).
    int32_t choose_buffer_size() TENZ_NONBLOCKING;
    // Input and output counts against the method's; false (printed) when the synth differs.
    bool counts_match() const TENZ_NONBLOCKING;
    // Takes the unit's block from the real-time pool and lays out the job and buffers in it.
    bool alloc_work() TENZ_NONBLOCKING;
    void disable(bool clear_outputs) TENZ_NONBLOCKING;
    // At a full buffer: takes the worker's result, hands over the buffer just filled.
    void boundary() TENZ_NONBLOCKING;
    void post() TENZ_NONBLOCKING;
    // Until the job is free: offline without limit, in real time until `deadline` (monotonic ns).
    bool await_free(int64_t deadline) TENZ_NONBLOCKING;
    // A real-time wait's deadline, `graces` of the engine's grace from now; 0 offline.
    int64_t wait_deadline(int graces) const TENZ_NONBLOCKING;
    void note_drop() TENZ_NONBLOCKING;
};
