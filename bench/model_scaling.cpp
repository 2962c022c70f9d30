// How the time of one model call grows when 1, 2, 4 or 8 models run at once, each on its own
// thread with its own copy of the model, LibTorch's intra-op threads at one: what several threaded
// units cost each other through the math library and the memory they share, measured with
// LibTorch alone so that it holds whatever the plug-in's workers look like.
//
// Per count, every thread calls its model for the same wall time; the figure is the wall time per
// finished call, averaged over the threads (and for the slowest thread), against one thread
// alone. Counts run in rotation for a few rounds (the fastest round is kept: a neighbour on the
// machine only ever slows a round down). The peak thread count of the process shows whether the
// math library started threads of its own. Run it under taskset to see fewer cores.
//
//   tenz_bench_model_scaling --models DIR --json FILE [--seconds S] [--rounds R]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "backend/math_library.hpp"
#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"

using namespace tenz_bench;

namespace {

struct Case {
    const char* model;
    int n;
};

const Case cases[] = { { "conv_small", 64 }, { "conv_small", 512 }, { "conv_small", 2048 }, { "codec_large", 2048 } };
const int counts[] = { 1, 2, 4, 8 };

int cores_available() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

struct Phase {
    double mean_us = 0; // wall time per call of a thread, averaged over the threads
    double slowest_us = 0; // the same for the thread that got the fewest calls done
    int threads_peak = 0;
};

// `count` models calling at once for `seconds`. A thread's time per call is its wall time over the
// calls it finished, so that waiting for a core counts: with more threads than cores, short calls
// mostly run whole within the scheduler's slice and their own durations would hide the wait.
Phase run_at_once(std::vector<std::unique_ptr<BareModel>>& models, int count, double seconds) {
    std::atomic<int> ready { 0 };
    std::atomic<bool> go { false }, stop { false };
    std::vector<double> per_call(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            long calls = 0;
            const Clock::time_point start = Clock::now();
            while (!stop.load()) {
                models[static_cast<size_t>(i)]->call();
                ++calls;
            }
            per_call[static_cast<size_t>(i)] = calls > 0 ? micros_since(start) / static_cast<double>(calls) : 0;
        });
    while (ready.load() < count)
        std::this_thread::yield();
    go.store(true);
    Phase phase;
    phase.threads_peak = process_threads();
    const Clock::time_point start = Clock::now();
    while (micros_since(start) < seconds * 1e6) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        phase.threads_peak = std::max(phase.threads_peak, process_threads());
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    phase.mean_us = mean(per_call);
    phase.slowest_us = max_of(per_call);
    return phase;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string dir = args.get("--models", ".");
    const std::string json_path = args.get("--json", "model_scaling.json");
    const double seconds = args.number("--seconds", 1.5);
    const int rounds = static_cast<int>(args.number("--rounds", 2));
    // Each thread at one intra-op thread, as the plug-in's workers run.
    set_intra_op_threads(1);

    std::vector<Json> records;
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.model + ".ts";
        std::vector<int> params = read_method_params(path, "forward");
        if (params.size() != 4) {
            std::fprintf(stderr, "%s: no parameters for forward\n", path.c_str());
            return 1;
        }
        std::vector<std::unique_ptr<BareModel>> models;
        for (int i = 0; i < counts[std::size(counts) - 1]; ++i) {
            models.push_back(std::make_unique<BareModel>(path, "forward", params[0], c.n / params[1]));
            for (int call = 0; call < 5; ++call)
                models.back()->call();
        }
        // The first timed phase otherwise pays for the cores waking up.
        run_at_once(models, counts[std::size(counts) - 1], seconds / 2);
        std::vector<Phase> best(std::size(counts));
        for (int round = 0; round < rounds; ++round)
            for (size_t k = 0; k < std::size(counts); ++k) {
                // Alternate the order so that no count always follows the busiest one.
                const size_t index = round % 2 == 0 ? k : std::size(counts) - 1 - k;
                const Phase phase = run_at_once(models, counts[index], seconds);
                Phase& kept = best[index];
                if (round == 0 || phase.mean_us < kept.mean_us) {
                    kept.mean_us = phase.mean_us;
                    kept.slowest_us = phase.slowest_us;
                }
                kept.threads_peak = std::max(kept.threads_peak, phase.threads_peak);
            }
        for (size_t k = 0; k < std::size(counts); ++k) {
            Json record;
            record.text("name", std::string(c.model) + ".forward @" + std::to_string(c.n)).integer("n", c.n);
            record.integer("models", counts[k]).num("call_us_mean", best[k].mean_us);
            record.num("call_us_slowest_thread", best[k].slowest_us);
            record.num("ratio_to_one", best[k].mean_us / best[0].mean_us);
            record.num("slowest_ratio_to_one", best[k].slowest_us / best[0].mean_us);
            record.integer("threads_peak", best[k].threads_peak);
            records.push_back(record);
            std::printf("%s.forward @%d: %d at once %.3f ms per call (%.2f x one, slowest %.2f x), %d threads\n",
                        c.model, c.n, counts[k], best[k].mean_us / 1000, best[k].mean_us / best[0].mean_us,
                        best[k].slowest_us / best[0].mean_us, best[k].threads_peak);
        }
    }
    Json doc;
    const MathLibrary blas = find_math_library();
    doc.text("program", "model_scaling").text("blas", blas.name).text("blas_path", blas.path);
    doc.integer("cores", cores_available());
    doc.integer("rounds", rounds).num("seconds", seconds).objects("cases", records);
    write_json(json_path, doc);
    return 0;
}
