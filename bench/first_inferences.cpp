// How much longer the first inferences of a freshly loaded model take than its steady ones, and
// the time of every one of the first few hundred buffers, for the picture. Run once per model in
// a process of its own, because the first load of a process also pays for LibTorch's one-time
// start-up:
//   1. what a unit's worker does with a model loaded into this new process: MethodRunner on a
//      thread that existed before the load, after its three warm-up calls (timed apart),
//   2. the same for a second load of the same file, in the now warm process,
//   3. the same for a load that a real-time server did not warm (an offline render's load), for
//      the warm-up's own length with and without the load's calls,
//   4. MethodRunner on the loading thread, on a load without warm-up and without the worker's
//      warm-up calls,
//   5. a LibTorch call on a last load, to tell the plug-in's share from LibTorch's.
// Loads 1 and 2 call the methods at --load-warm samples first, as a real-time server's loads do
// (0: not at all, for the first load of a process without it, in a second run).
//
// All with one intra-op thread, as the plug-in sets it.
//
//   tenz_bench_first_inferences --model FILE --method NAME --n SAMPLES --count CALLS
//       [--load-warm SAMPLES] --json FILE
#include <cstdio>
#include <random>
#include <sched.h>
#include <thread>

#include "backend/backend.hpp"
#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"

using namespace tenz_bench;

namespace {

// The first three calls against the median of calls 20 to 100 (counting from 1).
Json warmup_record(const std::string& phase, const std::vector<double>& times) {
    std::vector<double> steady = slice(times, 19, 100);
    const double steady_median = median(steady);
    Json j;
    j.text("phase", phase).num("steady_median_us", steady_median);
    for (size_t i = 0; i < 3 && i < times.size(); ++i) {
        j.num("call" + std::to_string(i + 1) + "_us", times[i]);
        j.num("call" + std::to_string(i + 1) + "_ratio", times[i] / steady_median);
    }
    j.num("steady_p99_us", percentile(steady, 0.99));
    j.list("times_us", times);
    return j;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string path = args.get("--model", "");
    const std::string method = args.get("--method", "forward");
    const int n = static_cast<int>(args.number("--n", 2048));
    const int count = static_cast<int>(args.number("--count", 300));
    const std::string json_path = args.get("--json", "first_inferences.json");
    const int load_warm = static_cast<int>(args.number("--load-warm", 2048));

    // The plug-in's own policy, set at load before any model: one intra-op thread.
    tenz_bench::set_intra_op_threads(1);
    std::vector<int> params = read_method_params(path, method);
    if (params.size() != 4) {
        std::fprintf(stderr, "%s: no parameters for %s\n", path.c_str(), method.c_str());
        return 1;
    }
    const int in_dim = params[0], in_ratio = params[1], out_dim = params[2];
    std::vector<float> in_block(static_cast<size_t>(in_dim) * n), out_block(static_cast<size_t>(out_dim) * n);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (float& s : in_block)
        s = noise(rng);
    float* in_halves[2] = { in_block.data(), in_block.data() };
    std::vector<float> out_second(out_block.size());
    float* out_halves[2] = { out_block.data(), out_second.data() };
    const std::string bytes = file_bytes(path);

    // The runner on the calling thread, made after the load as a unit's is, without any warm-up.
    auto run_here = [&](Backend& backend) {
        std::vector<double> times;
        MethodRunner runner(backend, method, in_dim, in_ratio, out_dim, params[3], n, in_halves, out_halves);
        for (int i = 0; i < count; ++i)
            times.push_back(time_us([&] { runner.run(i % 2); }));
        return times;
    };

    // A worker as the engine has them: started before the model loads, the calls made on it.
    // The CPU each call ended on is kept beside its time: a worker's thread that the kernel moves
    // to another CPU may find it faster or slower, on a shared machine.
    auto run_worker = [&](Backend& backend, double& warm_up_us, std::vector<double>& cpus) {
        std::vector<double> times;
        std::thread worker([&] {
            // The load's warm-up of each worker, at this size, before the unit's runner exists.
            warm_up_us = time_us([&] { backend.warm_voice({ n }); });
            MethodRunner runner(backend, method, in_dim, in_ratio, out_dim, params[3], n, in_halves, out_halves);
            for (int i = 0; i < count; ++i) {
                times.push_back(time_us([&] { runner.run(i % 2); }));
                cpus.push_back(sched_getcpu());
            }
        });
        worker.join();
        return times;
    };

    std::vector<Json> phases;
    const std::string warmed = load_warm > 0 ? "load warmed at " + std::to_string(load_warm) : "load not warmed";
    const std::pair<std::string, int> worker_phases[] = {
        { "worker after warm-up, first load in the process, " + warmed, load_warm },
        { "worker after warm-up, new load in a warm process, " + warmed, load_warm },
        { "worker after warm-up, new load in a warm process, load not warmed", 0 },
    };
    // Without warmed loads the third phase would repeat the second.
    for (int k = 0; k < (load_warm > 0 ? 3 : 2); ++k) {
        const auto& [phase, warm_size] = worker_phases[k];
        Backend backend;
        backend.warm_size = warm_size;
        int failed = 0;
        const double load_us = time_us([&] { failed = backend.load_bytes(bytes.data(), bytes.size(), path); });
        if (failed != 0)
            return 1;
        double warm_up_us = 0.0;
        std::vector<double> cpus;
        std::vector<double> times = run_worker(backend, warm_up_us, cpus);
        phases.push_back(
            warmup_record(phase, times).num("warm_up_us", warm_up_us).num("load_us", load_us).list("cpus", cpus));
    }
    {
        Backend warm;
        if (warm.load_bytes(bytes.data(), bytes.size(), path) != 0)
            return 1;
        phases.push_back(
            warmup_record("runner on the loading thread without warm-up, new load in a warm process", run_here(warm)));
    }
    {
        BareModel bare(path, method, in_dim, n / in_ratio);
        std::vector<double> times;
        for (int i = 0; i < count; ++i)
            times.push_back(time_us([&] { bare.call(); }));
        phases.push_back(warmup_record("LibTorch call, new load in a warm process", times));
    }

    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.rfind('.')) + "." + method + " @" + std::to_string(n);
    if (load_warm <= 0)
        name += " (loads not warmed)";
    std::printf("%s\n", name.c_str());
    Json doc;
    doc.text("program", "first_inferences").text("name", name).integer("n", n).text("method", method);
    doc.text("blas", blas_library()).integer("intra_op_threads", tenz_bench::intra_op_threads());
    doc.objects("phases", phases);
    write_json(json_path, doc);
    return 0;
}
