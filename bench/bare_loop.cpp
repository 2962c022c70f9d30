// The LibTorch-alone side of the offline render comparison: the same number of model buffers as
// a render of the given length, each one method call on a tensor built once, first calls
// included, as a render includes them.
//
//   tenz_bench_bare_loop --model FILE --method NAME --n SAMPLES --seconds S --json FILE [--threads N]
//
// --threads sets LibTorch's intra-op threads (its own default otherwise).
#include <cmath>
#include <cstdio>

#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"

using namespace tenz_bench;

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
