// What MethodRunner::run, the call a unit's worker makes, costs next to calling the same method
// with LibTorch alone, on a tensor of the same shape built once: the plug-in's own work per model
// buffer (the voice's settings check, the decimated view of the input, holding and copying the
// output).
//
// Beside the worker's call of each real model, the same thread's spread on work that touches no
// memory: a chain of multiply-adds as long as the bare call, timed in alternation with it. Its
// p99 / median is what the machine itself gives any work of that length (a VM's neighbours, the
// host's scheduling), the floor under the worker's p99 / median.
//
// Also, for some cases, the bare call on a thread of its own per call against the same call on one
// thread: LibTorch prepares per-thread state at a thread's first parallel operation, which a
// thread that is not kept pays at every call.
//
//   tenz_bench_backend_overhead --models DIR --json FILE [--budget SECONDS] [--only MODEL]
#include <cstdio>
#include <random>
#include <thread>

#include "backend/backend.hpp"
#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"
#include "bench/paired.hpp"

using namespace tenz_bench;

namespace {

struct Case {
    const char* model;
    const char* method;
    int n;
    bool fresh_threads; // also measure with a new thread per call
};

const Case cases[] = {
    { "identity", "forward", 64, false },     { "identity", "forward", 512, false },
    { "identity", "forward", 2048, true },    { "conv_small", "forward", 64, false },
    { "conv_small", "forward", 512, true },   { "conv_small", "forward", 2048, false },
    { "codec_large", "forward", 2048, true }, { "codec_large", "encode", 2048, false },
    { "codec_large", "decode", 2048, false },
};

// Runs f on a new thread and returns the time f reports; the thread's start and join are not in it.
template <class F> double on_fresh_thread(F&& f) {
    double us = 0.0;
    std::thread worker([&] { us = f(); });
    worker.join();
    return us;
}

// A dependent chain of multiply-adds: the same instructions every time, no memory traffic.
double fixed_work(long steps) {
    static volatile double sink = 1.0;
    double x = sink;
    for (long i = 0; i < steps; ++i)
        x = x * 1.0000001 + 1e-9;
    sink = x;
    return x;
}

// The number of steps of fixed_work that take about `target_us` on this thread.
long steps_for(double target_us) {
    const long probe = 200000;
    std::vector<double> times;
    for (int i = 0; i < 9; ++i)
        times.push_back(time_us([&] { fixed_work(probe); }));
    return std::max(1L, static_cast<long>(probe * target_us / median(times)));
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "models");
    const std::string json_path = args.get("--json", "backend_overhead.json");
    PairedPlan plan;
    plan.budget_s = args.number("--budget", 4.0);
    const std::string only = args.get("--only", "");

    std::vector<Json> records;
    for (const Case& c : cases) {
        if (!only.empty() && only != c.model)
            continue;
        const std::string path = models + "/" + c.model + ".ts";
        std::vector<int> params = read_method_params(path, c.method);
        if (params.size() != 4) {
            std::fprintf(stderr, "%s: no parameters for %s\n", path.c_str(), c.method);
            return 1;
        }
        const int in_dim = params[0], in_ratio = params[1], out_dim = params[2];

        Backend backend;
        const std::string bytes = file_bytes(path);
        if (backend.load_bytes(bytes.data(), bytes.size(), path) != 0) {
            std::fprintf(stderr, "%s: the backend could not load it\n", path.c_str());
            return 1;
        }
        BareModel bare(path, c.method, in_dim, c.n / in_ratio);
        const std::string method = c.method;
        auto bare_call = [&] { return time_us([&] { bare.call(); }); };
        const std::string label = std::string(c.model) + "." + c.method + " @" + std::to_string(c.n);

        // What a unit's worker calls: the method resolved once, tensors over the unit's double
        // buffers (noise in, as a unit would be given), one copy out.
        std::vector<float> in_block(static_cast<size_t>(2 * in_dim * c.n));
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        for (float& s : in_block)
            s = noise(rng);
        std::vector<float> out_block(static_cast<size_t>(2 * out_dim * c.n), 0.0f);
        float* in_halves[2] = { in_block.data(), in_block.data() + in_dim * c.n };
        float* out_halves[2] = { out_block.data(), out_block.data() + out_dim * c.n };
        MethodRunner runner(backend, method, in_dim, in_ratio, out_dim, params[3], c.n, in_halves, out_halves);
        runner.prepare();
        int half = 0;
        auto run = [&] {
            half ^= 1;
            return time_us([&] { runner.run(half); });
        };
        PairedTimes t = run_paired(run, bare_call, plan);
        Json r = paired_record(label, "MethodRunner::run", "LibTorch call", t);
        r.text("model", c.model).text("method", c.method).integer("n", c.n).text("kind", "runner");
        records.push_back(r);
        std::printf("%-28s runner/bare  median %.3f  p99 %.3f  (bare median %.1f us)\n", label.c_str(),
                    median(t.a) / median(t.b), percentile(t.a, 0.99) / percentile(t.b, 0.99), median(t.b));
        std::fflush(stdout);

        if (std::string(c.model) != "identity") {
            const double runner_spread = percentile(t.a, 0.99) / median(t.a);
            const double bare_spread = percentile(t.b, 0.99) / median(t.b);
            const long steps = steps_for(median(t.b));
            auto fixed = [&] { return time_us([&] { fixed_work(steps); }); };
            PairedTimes m = run_paired(fixed, bare_call, plan);
            r = paired_record(label, "fixed arithmetic of the bare call's length", "LibTorch call", m);
            r.text("model", c.model).text("method", c.method).integer("n", c.n).text("kind", "machine_spread");
            r.num("runner_p99_over_median", runner_spread).num("bare_p99_over_median", bare_spread);
            r.num("fixed_p99_over_median", percentile(m.a, 0.99) / median(m.a));
            records.push_back(r);
            std::printf("%-28s p99/median  runner %.2f  bare %.2f  fixed arithmetic of its length %.2f\n",
                        label.c_str(), runner_spread, bare_spread, percentile(m.a, 0.99) / median(m.a));
            std::fflush(stdout);
        }

        if (!c.fresh_threads)
            continue;
        PairedPlan fresh_plan = plan;
        fresh_plan.budget_s = plan.budget_s / 2;
        fresh_plan.min_calls = 50;
        auto bare_fresh = [&] { return on_fresh_thread(bare_call); };
        t = run_paired(bare_fresh, bare_call, fresh_plan);
        r = paired_record(label, "LibTorch call on a new thread per call", "LibTorch call", t);
        r.text("model", c.model).text("method", c.method).integer("n", c.n).text("kind", "bare_fresh_thread");
        records.push_back(r);
        std::printf("%-28s bare on new thread/bare  median %.3f  p99 %.3f\n", label.c_str(), median(t.a) / median(t.b),
                    percentile(t.a, 0.99) / percentile(t.b, 0.99));
        std::fflush(stdout);
    }

    Json doc;
    doc.text("program", "backend_overhead").text("blas", blas_library());
    doc.integer("intra_op_threads", tenz_bench::intra_op_threads());
    doc.objects("cases", records);
    write_json(json_path, doc);
    return 0;
}
