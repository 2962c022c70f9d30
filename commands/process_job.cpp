#include "commands/process_job.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "backend/backend.hpp"
#include "backend/intra_op_threads.hpp"
#include "engine/engine.hpp"
#include "engine/futex.hpp"
#include "engine/thread_scheduling.hpp"
#include "server_table/interface_table.hpp"
#include "registry/model_registry.hpp"
#include "console/console.hpp"

namespace {
// At process exit (a "/quit" in the middle of a run) the jobs' threads stop after the chunk they
// run, before LibTorch's own exit handlers take the library down; the exit waits at most this long.
constexpr int64_t exit_wait_ns = 2000000000;
std::atomic<uint32_t> exiting { 0 };
std::atomic<uint32_t> running_threads { 0 };
std::once_flag exit_handler;

void stop_threads_at_exit() {
    exiting.store(1);
    const int64_t deadline = tenz_engine::monotonic_ns() + exit_wait_ns;
    for (uint32_t running = running_threads.load(); running != 0; running = running_threads.load()) {
        const int64_t now = tenz_engine::monotonic_ns();
        if (now >= deadline)
            break;
        tenz_engine::futex_wait(running_threads, running, deadline - now);
    }
}

// The units' largest buffer; a run takes the same.
constexpr int64_t largest_buffer_size = int64_t(1) << 30;

bool power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// The output buffer's sample count must fit the server's int fields.
bool fits_int(int64_t frames, int64_t channels) { return channels > 0 && frames <= INT32_MAX / channels; }
} // namespace

ProcessJob::~ProcessJob() {
    // A cancel, or a failure seen elsewhere: the thread stops after the chunk it runs.
    if (thread_.joinable()) {
        stop_.store(1);
        thread_.join();
    }
}

std::unique_ptr<ProcessJob> ProcessJob::start(World* world, const ProcessRequest& request) {
    ModelDesc* desc = request.model_id >= 0 && request.model_id <= UINT16_MAX
        ? model_registry.get(static_cast<uint16_t>(request.model_id), false)
        : nullptr;
    if (!desc) {
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: tenz_process: model %d not found\n",
                                    static_cast<int>(request.model_id));
        return nullptr;
    }
    const MethodDesc* method = nullptr;
    for (const MethodDesc& candidate : desc->methods())
        if (candidate.name == request.method)
            method = &candidate;
    if (!method) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_process: model %d has no method %s\n",
                                    static_cast<int>(request.model_id), request.method);
        return nullptr;
    }
    const SndBuf* in = World_GetNRTBuf(world, static_cast<uint32>(request.in_buffer));
    if (!in->data || in->frames <= 0 || in->channels <= 0) {
        tenz_console::console().say(tenz_console::Stream::post, "TenzBackend: tenz_process: input buffer %d is empty\n",
                                    static_cast<int>(request.in_buffer));
        return nullptr;
    }
    if (in->channels != method->inDim) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_process: input buffer %d has %d channels, method %s takes %d\n",
                                    static_cast<int>(request.in_buffer), in->channels, method->name.c_str(),
                                    static_cast<int>(method->inDim));
        return nullptr;
    }
    const int64_t n = request.buffer_size;
    const int32_t minimum = desc->minBufferSize.load();
    if (!power_of_two(n) || n < minimum || n > largest_buffer_size) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_process: buffer size %d does not suit method %s: it takes a power of two "
            "from %d to %d\n",
            static_cast<int>(request.buffer_size), method->name.c_str(), static_cast<int>(minimum),
            static_cast<int>(largest_buffer_size));
        return nullptr;
    }
    const int64_t channels = method->inDim > method->outDim ? method->inDim : method->outDim;
    if (!fits_int(n, channels) || !fits_int(in->frames, method->outDim)) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_process: %d frames of %d channels are more than a buffer holds\n",
            static_cast<int>(in->frames > n ? in->frames : n), static_cast<int>(channels));
        return nullptr;
    }

    std::unique_ptr<ProcessJob> job(new (std::nothrow) ProcessJob);
    if (!job) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_process: out of memory for buffer %d\n",
                                    static_cast<int>(request.in_buffer));
        return nullptr;
    }
    try {
        job->desc_ = desc;
        job->method_ = method->name;
        job->out_buffer_ = request.out_buffer;
        job->in_dim_ = method->inDim;
        job->out_dim_ = method->outDim;
        job->n_ = static_cast<int>(n);
        job->frames_ = in->frames;
        job->chunks_ = (in->frames + n - 1) / n;
        job->sample_rate_ = in->samplerate;
        job->in_buffer_ = request.in_buffer;
        job->input_.assign(in->data, in->data + static_cast<size_t>(in->frames) * static_cast<size_t>(in->channels));
        job->chunk_in_.assign(static_cast<size_t>(n) * static_cast<size_t>(method->inDim), 0.0f);
        job->chunk_out_.assign(static_cast<size_t>(n) * static_cast<size_t>(method->outDim), 0.0f);
        // Both halves over the same chunk: a run has one buffer in flight at a time.
        float* const in_halves[2] = { job->chunk_in_.data(), job->chunk_in_.data() };
        float* const out_halves[2] = { job->chunk_out_.data(), job->chunk_out_.data() };
        job->runner_ = std::make_unique<MethodRunner>(desc->backend, method->name, method->inDim, method->inRatio,
                                                      method->outDim, method->outRatio, job->n_, in_halves, out_halves);
    } catch (const std::bad_alloc&) {
        tenz_console::console().say(tenz_console::Stream::post,
                                    "TenzBackend: tenz_process: out of memory for %d frames of buffer %d\n",
                                    static_cast<int>(in->frames), static_cast<int>(request.in_buffer));
        return nullptr;
    }
    return job;
}

bool ProcessJob::run_chunk() {
    // The whole output is made by the thread that runs the chunks: in real time, not the
    // non-real-time thread, which other commands wait for.
    if (output_.empty()) {
        try {
            output_.assign(static_cast<size_t>(frames_) * static_cast<size_t>(out_dim_), 0.0f);
        } catch (const std::bad_alloc&) {
            char line[160];
            std::snprintf(line, sizeof line, "TenzBackend: tenz_process: out of memory for %lld frames of buffer %d\n",
                          static_cast<long long>(frames_), static_cast<int>(in_buffer_));
            failure_ = line;
            return false;
        }
    }
    const int64_t first = next_chunk_.load(std::memory_order_relaxed) * n_;
    const int64_t count = frames_ - first < n_ ? frames_ - first : n_;
    // Planar for the method; the last partial chunk padded with silence.
    for (int k = 0; k < in_dim_; ++k) {
        float* to = chunk_in_.data() + static_cast<size_t>(k) * static_cast<size_t>(n_);
        const float* from = input_.data() + static_cast<size_t>(first) * static_cast<size_t>(in_dim_) + k;
        for (int64_t i = 0; i < count; ++i)
            to[i] = from[i * in_dim_];
        std::memset(to + count, 0, sizeof(float) * static_cast<size_t>(n_ - count));
    }
    // As a unit's worker does around each buffer: TenzSet's writes are seen, TenzGet's values read back.
    desc_->settings_before_inference();
    const MethodRunner::Result result = runner_->run(0);
    desc_->settings_after_inference(runner_.get());
    // Said later by the non-real-time thread: the server's print function is not for other threads.
    if (result == MethodRunner::Result::unfit) {
        failure_ = "TenzBackend: tenz_process: model " + std::to_string(desc_->idx) + " method " + method_
            + " no longer fits the run (" + runner_->reason() + "); buffer " + std::to_string(out_buffer_)
            + " left as it was\n";
        return false;
    }
    if (result == MethodRunner::Result::failed) {
        failure_ = "TenzBackend: tenz_process: method " + method_ + " failed at frame " + std::to_string(first)
            + "; buffer " + std::to_string(out_buffer_) + " left as it was\n";
        return false;
    }
    for (int k = 0; k < out_dim_; ++k) {
        const float* from = chunk_out_.data() + static_cast<size_t>(k) * static_cast<size_t>(n_);
        float* to = output_.data() + static_cast<size_t>(first) * static_cast<size_t>(out_dim_) + k;
        for (int64_t i = 0; i < count; ++i)
            to[i * out_dim_] = from[i];
    }
    next_chunk_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

ProcessJob::Step ProcessJob::run(std::chrono::steady_clock::duration budget, bool unbounded) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (next_chunk_.load(std::memory_order_relaxed) < chunks_) {
        if (!run_chunk()) {
            tenz_console::console().say(tenz_console::Stream::post, "%s", failure_.c_str());
            return Step::failed;
        }
        if (!unbounded && std::chrono::steady_clock::now() >= until)
            break;
    }
    return next_chunk_.load(std::memory_order_relaxed) < chunks_ ? Step::more : Step::finished;
}

bool ProcessJob::start_thread() {
    std::call_once(exit_handler, [] { std::atexit(&stop_threads_at_exit); });
    // Read here: the engine's count is settled on the non-real-time thread at the first load.
    const int intra_op = tenz_engine::engine().intra_op_threads();
    running_threads.fetch_add(1);
    try {
        thread_ = std::thread(&ProcessJob::thread_main, this, intra_op);
    } catch (const std::system_error&) {
        running_threads.fetch_sub(1);
        return false;
    }
    return true;
}

void ProcessJob::thread_main(int intra_op_threads) {
    tenz_engine::name_this_thread("tenz-process");
    // Below the workers (which sit at most a nice step below the process), whatever the
    // non-real-time thread runs at (a server booted from sclang runs it at real-time priority):
    // on a busy machine the units that play come first.
    tenz_engine::Scheduling own = tenz_engine::ordinary_scheduling();
    own.nice = std::min(19, own.nice + tenz_engine::background_nice);
    tenz_engine::apply_scheduling(0, own);
    set_up_worker_intra_op_threads(intra_op_threads, own);
    uint32_t outcome = 1;
    while (next_chunk_.load(std::memory_order_relaxed) < chunks_) {
        if (stop_.load(std::memory_order_relaxed) != 0 || exiting.load(std::memory_order_relaxed) != 0) {
            outcome = 3;
            break;
        }
        if (!run_chunk()) {
            outcome = 2;
            break;
        }
    }
    ended_.store(outcome, std::memory_order_release);
    // The job is destroyed only after a join, so the wake may still use its word.
    tenz_engine::futex_wake_all(ended_);
    running_threads.fetch_sub(1);
    tenz_engine::futex_wake_all(running_threads);
}

ProcessJob::Step ProcessJob::wait(std::chrono::nanoseconds most) {
    if (ended_.load(std::memory_order_acquire) == 0)
        tenz_engine::futex_wait(ended_, 0, most.count());
    const uint32_t ended = ended_.load(std::memory_order_acquire);
    if (ended == 0)
        return Step::more;
    thread_.join();
    if (ended == 1)
        return Step::finished;
    if (!failure_.empty())
        tenz_console::console().say(tenz_console::Stream::post, "%s", failure_.c_str());
    return Step::failed;
}

float ProcessJob::fraction() const {
    const auto done = static_cast<double>(next_chunk_.load(std::memory_order_relaxed));
    return chunks_ > 0 ? static_cast<float>(done / static_cast<double>(chunks_)) : 1.0f;
}

bool ProcessJob::place(SndBuf* buf) const {
    // The server's own allocation, so that the server frees the data it replaces its own way.
    if (ft->fBufAlloc(buf, out_dim_, static_cast<int>(frames_), sample_rate_) != 0 || !buf->data) {
        tenz_console::console().say(
            tenz_console::Stream::post,
            "TenzBackend: tenz_process: no memory for %lld frames in buffer %d; it was left as it was\n",
            static_cast<long long>(frames_), static_cast<int>(out_buffer_));
        return false;
    }
    // The same number of samples either way, but supernova's allocation takes the channels for
    // the frames and back and leaves the rate at 0: the shape is written again here, as scsynth's
    // allocation writes it.
    const int samples = static_cast<int>(frames_) * out_dim_;
    int mask = 1;
    while (mask <= samples / 2)
        mask <<= 1;
    buf->channels = out_dim_;
    buf->frames = static_cast<int>(frames_);
    buf->samples = samples;
    buf->mask = mask - 1;
    buf->mask1 = mask - 2;
    buf->samplerate = sample_rate_;
    buf->sampledur = sample_rate_ > 0.0 ? 1.0 / sample_rate_ : 0.0;
    std::memcpy(buf->data, output_.data(), sizeof(float) * output_.size());
    return true;
}
