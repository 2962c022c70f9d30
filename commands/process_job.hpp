#pragma once
// One run of "/tenz_process": a processing method over a whole buffer, chunk after chunk, with no
// synth. The run is its own MethodRunner, so the model's state carries from chunk to chunk as in a
// unit. The input is copied when the run starts and the result is gathered in memory of the job's
// own; the output buffer is only replaced, whole, once every chunk has run.
//
// Threads: everything here runs on the server's non-real-time thread (the command's stages and
// the buffer generator that puts the result in place), one call at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <SC_PlugIn.h>

class MethodRunner;
class ModelDesc;

struct ProcessRequest {
    int32_t model_id;
    const char* method;
    int32_t in_buffer;
    int32_t out_buffer;
    int32_t buffer_size;
};

class ProcessJob {
public:
    enum class Step { more, finished, failed };

    ~ProcessJob();

    // Checks the request against the model and the buffers and copies the input; null, with one
    // line on the console naming what is wrong, when the run cannot start.
    static std::unique_ptr<ProcessJob> start(World* world, const ProcessRequest& request);
    // Runs chunks until `budget` has passed (at least one chunk), or all of them without a budget.
    // `failed` says why on the console: the method raised (its reason comes from the failure log)
    // or no longer fits after a reload.
    Step run(std::chrono::steady_clock::duration budget, bool unbounded);
    // The fraction of the input done, 0 to 1.
    float fraction() const;
    // Puts the result into `buf` (the output buffer's non-real-time copy) with the server's buffer
    // allocation; false, buffer untouched, when the server has no memory for it.
    bool place(SndBuf* buf) const;

    int32_t out_buffer() const { return out_buffer_; }

private:
    ProcessJob() = default;
    bool run_chunk();

    ModelDesc* desc_ = nullptr;
    std::string method_;
    int32_t out_buffer_ = -1;
    int in_dim_ = 0, out_dim_ = 0, n_ = 0;
    int64_t frames_ = 0;
    int64_t chunks_ = 0;
    int64_t next_chunk_ = 0;
    double sample_rate_ = 0.0;
    std::vector<float> input_; // interleaved, as the input buffer held it
    std::vector<float> output_; // interleaved, the output buffer's layout
    std::vector<float> chunk_in_; // planar, one chunk
    std::vector<float> chunk_out_;
    std::unique_ptr<MethodRunner> runner_;
};
