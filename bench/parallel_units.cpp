// Four models at once against one alone: how well inferences of different models overlap, with
// LibTorch's intra-op threads at their default or at one (run the program once per setting, in a
// fresh process: "--intra-op 1" sets it before any model is loaded).
//
// LibTorch alone: four threads, each calling its own copy of the model, against one of them.
// TenzUGen: four threaded units on four loaded models (real-time stand-in, calls paced at the
//   block rate; the time of each inference on its worker, from the units' buffer observer), against one
//   unit;
//   and the same with inline units, which run one after another on the one calling thread.
// The process's thread count is sampled through every phase.
//
//   tenz_bench_parallel --models DIR --json FILE [--intra-op N] [--rounds R]
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"
#include "engine/engine.hpp"
#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"
#include "units/tenz_ugen.hpp"
#include "units/unit_work.hpp"

using namespace tenz_bench;

namespace {

constexpr int block = 64;
constexpr int units = 4;

struct Case {
    const char* model;
    int n;
    int buffers_per_phase;
};

const Case cases[] = {
    { "conv_small", 2048, 40 },
    { "codec_large", 2048, 6 },
};

// Samples /proc/self/status every millisecond; the largest count since the last reset.
class ThreadMonitor {
public:
    ThreadMonitor()
        : sampler_([this] {
              while (!stop_) {
                  int now = process_threads();
                  int seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) { }
    ~ThreadMonitor() {
        stop_ = true;
        sampler_.join();
    }
    void reset() { peak_ = process_threads(); }
    int peak() const { return peak_.load(); }

private:
    std::atomic<bool> stop_ { false };
    std::atomic<int> peak_ { 0 };
    std::thread sampler_;
};

// Threads that each own a copy of the model and call it when told to, so that every phase runs
// on threads that have already made their first calls.
class BareCallers {
public:
    BareCallers(const std::string& path, int n) {
        for (int i = 0; i < units; ++i)
            threads_.emplace_back([this, i, path, n] { loop(i, path, n); });
        wait_done();
    }
    ~BareCallers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    // `callers` threads make `calls` calls each; the wall time of the whole, in microseconds.
    double run(int callers, int calls) {
        Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = callers;
            calls_ = calls;
            pending_ = units;
            ++generation_;
        }
        wake_.notify_all();
        wait_done();
        return micros_since(start);
    }
    int threads_seen_by_caller() const { return intra_op_seen_; }

private:
    void loop(int index, const std::string& path, int n) {
        BareModel model(path, "forward", 1, n);
        for (int i = 0; i < 3; ++i)
            model.call();
        if (index == 0)
            intra_op_seen_ = tenz_bench::intra_op_threads();
        long seen_generation = 0;
        finish();
        for (;;) {
            int calls = 0;
            bool active = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen_generation; });
                seen_generation = generation_;
                if (quit_)
                    return;
                active = index < active_;
                calls = calls_;
            }
            if (active)
                for (int i = 0; i < calls; ++i)
                    model.call();
            finish();
        }
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0)
            done_.notify_all();
    }
    void wait_done() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    long generation_ = 0;
    int active_ = 0, calls_ = 0, pending_ = units;
    bool quit_ = false;
    std::atomic<int> intra_op_seen_ { 0 };
    std::vector<std::thread> threads_;
};

// Inference times on the workers, from the units' buffer observer (a worker runs one buffer at a time, so
// its start time can wait in a thread-local slot).
std::mutex& inference_mutex() {
    static std::mutex m;
    return m;
}
std::vector<double>& inference_times() {
    static std::vector<double> times;
    return times;
}
thread_local Clock::time_point inference_start;
void inference_started() { inference_start = Clock::now(); }
void inference_ended() {
    const double us = micros_since(inference_start);
    std::lock_guard<std::mutex> lock(inference_mutex());
    inference_times().push_back(us);
}

void fill_inputs(tenz_test::TestUnit& unit) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int i = 0; i < unit.block(); ++i)
        unit.input(3)[i] = noise(rng);
}

Json phase_record(const std::string& name, const std::string& part, const std::string& mode,
                  const std::vector<double>& one_us, const std::vector<double>& four_us, int peak_one, int peak_four) {
    Json r;
    r.text("name", name).text("part", part).text("mode", mode);
    r.stats("one_us", one_us).stats("four_us", four_us);
    r.num("ratio_median", median(four_us) / median(one_us));
    r.integer("threads_peak_one", peak_one).integer("threads_peak_four", peak_four);
    std::printf("%-24s %-9s %-9s four/one %.2f  (one %.0f us per buffer; threads %d alone, %d with four)\n",
                name.c_str(), part.c_str(), mode.c_str(), median(four_us) / median(one_us), median(one_us), peak_one,
                peak_four);
    std::fflush(stdout);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "models");
    const std::string json_path = args.get("--json", "parallel.json");
    const int intra_op = static_cast<int>(args.number("--intra-op", 0));
    const int rounds = static_cast<int>(args.number("--rounds", 3));
    if (intra_op > 0)
        tenz_bench::set_intra_op_threads(intra_op);

    ThreadMonitor monitor;
    tenz_test::Host host;
    std::vector<Json> records;
    const int threads_at_start = process_threads();
    uint16_t next_id = 100;

    for (const Case& c : cases) {
        const std::string path = models + "/" + c.model + ".ts";
        const std::string name = std::string(c.model) + ".forward @" + std::to_string(c.n);

        // LibTorch alone: per-buffer time, one caller against four at once.
        int intra_op_seen = 0;
        {
            BareCallers callers(path, c.n);
            intra_op_seen = callers.threads_seen_by_caller();
            std::vector<double> one, four;
            int peak_one = 0, peak_four = 0;
            for (int r = 0; r < rounds; ++r) {
                monitor.reset();
                one.push_back(callers.run(1, c.buffers_per_phase) / c.buffers_per_phase);
                peak_one = std::max(peak_one, monitor.peak());
                monitor.reset();
                four.push_back(callers.run(units, c.buffers_per_phase) / c.buffers_per_phase);
                peak_four = std::max(peak_four, monitor.peak());
            }
            Json r = phase_record(name, "LibTorch", "threads", one, four, peak_one, peak_four);
            r.integer("intra_op_threads", intra_op_seen);
            records.push_back(r);
        }

        // The unit, threaded and inline: four models under ids of their own.
        for (bool real_time : { true, false }) {
            std::vector<std::unique_ptr<tenz_test::TestUnit>> unit_list;
            for (int i = 0; i < units; ++i) {
                const uint16_t id = next_id++;
                if (!model_registry.load(id, path, real_time ? ModelRegistry::real_time_warm_size : 0)) {
                    std::fprintf(stderr, "the registry could not load %s\n", path.c_str());
                    return 1;
                }
                unit_list.push_back(host.make_unit(
                    "TenzUGen", { static_cast<float>(id), 0.0f, static_cast<float>(c.n), 0.0f }, 1, block, real_time));
                if (unit_list.back()->unit()->mCalcFunc != &TenzUGen::next) {
                    std::fprintf(stderr, "the unit disabled itself: %s\n", host.take_printed().c_str());
                    return 1;
                }
                fill_inputs(*unit_list.back());
            }
            const int calls_per_buffer = c.n / block;
            std::vector<double> one, four;
            int peak_one = 0, peak_four = 0;
            if (real_time) {
                // Threaded units keep real time: the calls are paced at the block rate, and what
                // counts is each inference's time on its worker, timed by the units' buffer observer.
                auto paced = [&](int count, int buffers) {
                    inference_times().clear();
                    Clock::time_point deadline = Clock::now();
                    const auto period = std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::micro>(block * 1e6 / 48000.0));
                    for (int i = 0; i < buffers * calls_per_buffer; ++i) {
                        deadline += period;
                        for (int u = 0; u < count; ++u)
                            unit_list[static_cast<size_t>(u)]->run();
                        std::this_thread::sleep_until(deadline);
                    }
                    std::lock_guard<std::mutex> lock(inference_mutex());
                    return median(inference_times());
                };
                buffer_observer().before = &inference_started;
                buffer_observer().after = &inference_ended;
                paced(units, 3);
                for (int r = 0; r < rounds; ++r) {
                    monitor.reset();
                    one.push_back(paced(1, c.buffers_per_phase));
                    peak_one = std::max(peak_one, monitor.peak());
                    monitor.reset();
                    four.push_back(paced(units, c.buffers_per_phase));
                    peak_four = std::max(peak_four, monitor.peak());
                }
                buffer_observer().before = nullptr;
                buffer_observer().after = nullptr;
            } else {
                auto run_units = [&](int count, int buffers) {
                    Clock::time_point start = Clock::now();
                    for (int i = 0; i < buffers * calls_per_buffer; ++i)
                        for (int u = 0; u < count; ++u)
                            unit_list[static_cast<size_t>(u)]->run();
                    return micros_since(start) / buffers;
                };
                run_units(units, 3);
                for (int r = 0; r < rounds; ++r) {
                    monitor.reset();
                    one.push_back(run_units(1, c.buffers_per_phase));
                    peak_one = std::max(peak_one, monitor.peak());
                    monitor.reset();
                    four.push_back(run_units(units, c.buffers_per_phase));
                    peak_four = std::max(peak_four, monitor.peak());
                }
            }
            for (auto& unit : unit_list)
                unit->destroy();
            Json r = phase_record(name, "TenzUGen", real_time ? "threaded" : "inline", one, four, peak_one, peak_four);
            r.integer("intra_op_threads", intra_op_seen);
            records.push_back(r);
        }
    }

    Json doc;
    doc.text("program", "parallel_units").text("blas", blas_library());
    doc.integer("intra_op_setting", intra_op).integer("threads_at_start", threads_at_start);
    doc.objects("cases", records);
    write_json(json_path, doc);
    return 0;
}
