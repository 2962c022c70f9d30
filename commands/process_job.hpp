#pragma once
// One run of "/tenz_process": a processing method over a whole buffer, chunk after chunk, with no
// synth. The run is its own MethodRunner, so the model's state carries from chunk to chunk as in a
// unit. The input is copied when the run starts and the result is gathered in memory of the job's
// own; the output buffer is only replaced, whole, once every chunk has run.
//
// Threads: the job is made, asked and destroyed on the server's non-real-time thread (the
// command's stages and the buffer generator that puts the result in place), one call at a time.
// In real time its chunks run on a thread of the job's own (start_thread), which touches nothing
// of the server's: every stage of another command would otherwise wait for a slice of chunks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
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
    // Starts the job's own thread, which runs every chunk below the workers' priority; false when
    // no thread could be made (run then goes on in slices on the calling thread).
    bool start_thread();
    bool threaded() const { return thread_.joinable(); }
    // Waits at most `most` for the job's thread to end, and says how the run stands; a failure is
    // said on the console as run says it. Only after start_thread.
    Step wait(std::chrono::nanoseconds most);
    // The fraction of the input done, 0 to 1.
    float fraction() const;
    // Puts the result into `buf` (the output buffer's non-real-time copy) with the server's buffer
    // allocation; false, buffer untouched, when the server has no memory for it.
    bool place(SndBuf* buf) const;

    int32_t out_buffer() const { return out_buffer_; }

private:
    ProcessJob() = default;
    // One chunk; false, with the reason in failure_, when the method failed or no longer fits.
    bool run_chunk();
    void thread_main(int intra_op_threads);

    ModelDesc* desc_ = nullptr;
    std::string method_;
    int32_t out_buffer_ = -1;
    int in_dim_ = 0, out_dim_ = 0, n_ = 0;
    int64_t frames_ = 0;
    int64_t chunks_ = 0;
    std::atomic<int64_t> next_chunk_ { 0 }; // written by the thread that runs chunks
    int32_t in_buffer_ = -1;
    double sample_rate_ = 0.0;
    std::vector<float> input_; // interleaved, as the input buffer held it
    std::vector<float> output_; // interleaved, the output buffer's layout
    std::vector<float> chunk_in_; // planar, one chunk
    std::vector<float> chunk_out_;
    std::unique_ptr<MethodRunner> runner_;
    std::string failure_;
    // The job's thread: told to stop between chunks, and how it ended (set last).
    std::thread thread_;
    std::atomic<uint32_t> stop_ { 0 };
    std::atomic<uint32_t> ended_ { 0 }; // 0 running, 1 every chunk ran, 2 failed, 3 stopped
};
