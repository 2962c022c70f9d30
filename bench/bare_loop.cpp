// The LibTorch-alone side of the offline render comparison: the same number of model buffers as
// a render of the given length, each one method call on a tensor built once, first calls
// included, as a render includes them.
//
//   tenz_bench_bare_loop --model FILE --method NAME --n SAMPLES --seconds S --json FILE [--threads N]
//
// --threads sets LibTorch's intra-op threads (its own default otherwise).
//
// With --paced K, K threads each call their own copy of the model once per buffer of audio time
// (n / rate seconds, all in the same phase, as units started in one bundle fall due together) for
// --seconds, and the figure is the CPU time each call took on its thread: what the inferences
// themselves cost run the way real-time units run them, caches cooled by the wait between buffers
// and K of them side by side, without anything of the plug-in around them.
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"

using namespace tenz_bench;

namespace {
double thread_cpu_s() {
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// K threads calling their model once per period of n / rate seconds: (CPU seconds of the calls, calls).
std::pair<double, long> paced_calls(const std::string& path, const std::string& method, const std::vector<int>& params,
                                    int n, double rate, double seconds, int threads, int copies) {
    std::vector<double> cpu(copies, 0.0);
    std::vector<long> calls(copies, 0);
    std::atomic<int> ready { 0 };
    Clock::time_point start;
    std::atomic<bool> go { false };
    const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 * n / rate));
    const long buffers = static_cast<long>(std::ceil(seconds * rate / n));
    std::vector<std::thread> running;
    for (int k = 0; k < copies; ++k)
        running.emplace_back([&, k] {
            if (threads > 0)
                set_intra_op_threads(threads);
            BareModel bare(path, method, params[0], n / params[1]);
            for (int i = 0; i < 20; ++i)
                bare.call();
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            for (long i = 0; i < buffers; ++i) {
                std::this_thread::sleep_until(start + (i + 1) * period);
                const double before = thread_cpu_s();
                bare.call();
                cpu[k] += thread_cpu_s() - before;
                ++calls[k];
            }
        });
    while (ready.load() < copies)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start = Clock::now();
    go = true;
    for (std::thread& t : running)
        t.join();
    double total_cpu = 0.0;
    long total_calls = 0;
    for (int k = 0; k < copies; ++k) {
        total_cpu += cpu[k];
        total_calls += calls[k];
    }
    return { total_cpu, total_calls };
}
} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string path = args.get("--model", "");
    const std::string method = args.get("--method", "forward");
    const int n = static_cast<int>(args.number("--n", 2048));
    const double seconds = args.number("--seconds", 10.0);
    const double rate = args.number("--rate", 48000.0);
    const std::string json_path = args.get("--json", "bare_loop.json");
    const int threads = static_cast<int>(args.number("--threads", 0));
    if (threads > 0)
        set_intra_op_threads(threads);

    std::vector<int> params = read_method_params(path, method);
    if (params.size() != 4) {
        std::fprintf(stderr, "%s: no parameters for %s\n", path.c_str(), method.c_str());
        return 1;
    }
    const int paced = static_cast<int>(args.number("--paced", 0));
    if (paced > 0) {
        const auto [cpu_s, calls] = paced_calls(path, method, params, n, rate, seconds, threads, paced);
        const double call_cpu_ms = calls ? cpu_s * 1000.0 / calls : 0.0;
        Json doc;
        doc.text("program", "bare_loop").text("model", path).text("method", method).integer("n", n);
        doc.integer("paced", paced).integer("calls", calls).num("cpu_s", cpu_s).num("call_cpu_ms", call_cpu_ms);
        write_json(json_path, doc);
        std::printf("paced loops %s %s @%d x %d: %.3f ms of CPU a call\n", path.c_str(), method.c_str(), n, paced,
                    call_cpu_ms);
        return 0;
    }
    Clock::time_point load_start = Clock::now();
    BareModel bare(path, method, params[0], n / params[1]);
    const double load_us = micros_since(load_start);

    const long buffers = static_cast<long>(std::ceil(seconds * rate / n));
    Clock::time_point loop_start = Clock::now();
    for (long i = 0; i < buffers; ++i)
        bare.call();
    const double loop_s = micros_since(loop_start) * 1e-6;

    Json doc;
    doc.text("program", "bare_loop").text("model", path).text("method", method).integer("n", n);
    doc.integer("buffers", buffers).num("audio_s", buffers * static_cast<double>(n) / rate);
    doc.num("load_s", load_us * 1e-6).num("loop_s", loop_s);
    doc.num("audio_per_wall", buffers * static_cast<double>(n) / rate / loop_s);
    doc.integer("intra_op_threads", intra_op_threads());
    write_json(json_path, doc);
    std::printf("bare loop %s %s @%d: %.1f s of audio per second\n", path.c_str(), method.c_str(), n,
                buffers * static_cast<double>(n) / rate / loop_s);
    return 0;
}
