// TenzUGen on the server stand-in, 64-sample blocks at 48 kHz.
//
// inline: the unit running the model in its own calculation call (as offline renders do), timed
//   over all the calls of one model buffer, against one LibTorch call on a tensor of the same
//   shape.
// threaded: the audio thread's own time in TenzUGen::next while a worker runs the model, with
//   the calls paced at the block rate as a sound card would: ordinary blocks, and the blocks that
//   complete a model buffer (take the worker's result, hand over the next buffer), with the
//   buffers the unit dropped because its worker was late.
//
//   tenz_bench_unit --models DIR --json FILE [--budget SECONDS] [--buffers-scale X]
//                   [--parts inline,threaded]
#include <cstdio>
#include <random>
#include <thread>

#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"
#include "bench/paired.hpp"
#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"
#include "units/tenz_ugen.hpp"

using namespace tenz_bench;

namespace {

constexpr int block = 64;
constexpr double sample_rate = 48000.0;
constexpr double block_us = block / sample_rate * 1e6; // 1333.3

struct Case {
    const char* model;
    int method_index;
    const char* method;
    int n;
};

const Case inline_cases[] = {
    { "identity", 0, "forward", 64 },      { "identity", 0, "forward", 512 },   { "identity", 0, "forward", 2048 },
    { "conv_small", 0, "forward", 64 },    { "conv_small", 0, "forward", 512 }, { "conv_small", 0, "forward", 2048 },
    { "codec_large", 0, "forward", 2048 },
};

struct ThreadedCase {
    Case c;
    int buffers;
};

// The identity model shows the cost of the hand-off itself; the stereo models (the same models on
// two channels) what a second channel adds to the boundary's copies.
const ThreadedCase threaded_cases[] = {
    { { "identity", 0, "forward", 64 }, 1200 },           { { "identity", 0, "forward", 512 }, 160 },
    { { "identity", 0, "forward", 2048 }, 60 },           { { "identity", 0, "forward", 8192 }, 16 },
    { { "conv_small", 0, "forward", 64 }, 1200 },         { { "conv_small", 0, "forward", 512 }, 160 },
    { { "conv_small", 0, "forward", 2048 }, 60 },         { { "conv_small", 0, "forward", 8192 }, 16 },
    { { "codec_large", 0, "forward", 2048 }, 40 },        { { "codec_large", 0, "forward", 8192 }, 12 },
    { { "identity_stereo", 0, "forward", 64 }, 1200 },    { { "identity_stereo", 0, "forward", 512 }, 160 },
    { { "identity_stereo", 0, "forward", 2048 }, 60 },    { { "identity_stereo", 0, "forward", 8192 }, 16 },
    { { "conv_small_stereo", 0, "forward", 64 }, 1200 },  { { "conv_small_stereo", 0, "forward", 512 }, 160 },
    { { "conv_small_stereo", 0, "forward", 2048 }, 60 },  { { "conv_small_stereo", 0, "forward", 8192 }, 16 },
    { { "codec_large_stereo", 0, "forward", 2048 }, 40 }, { { "codec_large_stereo", 0, "forward", 8192 }, 12 },
};

// Noise on the unit's audio inputs, as a synth would feed it.
void fill_inputs(tenz_test::TestUnit& unit, int first, int count) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int k = first; k < first + count; ++k)
        for (int i = 0; i < unit.block(); ++i)
            unit.input(k)[i] = noise(rng);
}

struct Loaded {
    uint16_t id;
    int method_index;
    const MethodDesc* method;
};

// Each model file gets an id of its own in the registry.
// Loaded as the server would: warmed on this (non-real-time) thread for a real-time unit.
Loaded load_model(const std::string& models, const Case& c, bool real_time) {
    static uint16_t next_id = 1;
    const std::string path = models + "/" + c.model + ".ts";
    ModelDesc* desc = model_registry.load(next_id, path, real_time ? ModelRegistry::real_time_warm_size : 0);
    if (!desc)
        throw std::runtime_error("the registry could not load " + path);
    const MethodDesc* method = desc->get_method(static_cast<uint16_t>(c.method_index), true);
    if (!method)
        throw std::runtime_error("no method " + std::to_string(c.method_index) + " in " + path);
    return { next_id++, c.method_index, method };
}

std::unique_ptr<tenz_test::TestUnit> make_unit(tenz_test::Host& host, const Loaded& m, int n, bool real_time) {
    std::vector<float> inputs { static_cast<float>(m.id), static_cast<float>(m.method_index), static_cast<float>(n) };
    inputs.resize(3 + static_cast<size_t>(m.method->inDim), 0.0f);
    auto unit = host.make_unit("TenzUGen", inputs, m.method->outDim, block, real_time);
    if (unit->unit()->mCalcFunc != &TenzUGen::next)
        throw std::runtime_error("the unit disabled itself: " + host.take_printed());
    fill_inputs(*unit, 3, m.method->inDim);
    return unit;
}

Json inline_case(tenz_test::Host& host, const std::string& models, const Case& c, const PairedPlan& plan) {
    Loaded m = load_model(models, c, false);
    auto unit = make_unit(host, m, c.n, false);
    BareModel bare(models + "/" + c.model + ".ts", c.method, m.method->inDim, c.n / m.method->inRatio);
    const int calls_per_buffer = c.n / block;
    auto one_buffer = [&] {
        return time_us([&] {
            for (int i = 0; i < calls_per_buffer; ++i)
                unit->run();
        });
    };
    auto bare_call = [&] { return time_us([&] { bare.call(); }); };
    PairedTimes t = run_paired(one_buffer, bare_call, plan);
    const std::string label = std::string(c.model) + "." + c.method + " @" + std::to_string(c.n);
    std::printf("%-28s inline unit per buffer/bare  median %.3f  p99 %.3f\n", label.c_str(), median(t.a) / median(t.b),
                percentile(t.a, 0.99) / percentile(t.b, 0.99));
    std::fflush(stdout);
    Json r = paired_record(label, "TenzUGen inline, one model buffer of calls", "LibTorch call", t);
    r.text("model", c.model).text("method", c.method).integer("n", c.n);
    return r;
}

struct ThreadedTimes {
    std::vector<double> ordinary; // whole calls without a full buffer
    std::vector<double> boundary; // the calls that complete a buffer
    uint32_t dropped = 0; // buffers the unit skipped because its worker was late
};

// Paced calls: each starts at its block's deadline, or at once when the one before ran late.
ThreadedTimes run_threaded(tenz_test::Host& host, const std::string& models, const Case& c, int buffers) {
    Loaded m = load_model(models, c, true);
    auto unit = make_unit(host, m, c.n, true);
    TenzUGen* ugen = unit->as<TenzUGen>();
    const int calls_per_buffer = c.n / block;
    // The first buffers wait for the worker's warm-up: not steady.
    const int skip = 3 * calls_per_buffer;
    ThreadedTimes t;
    Clock::time_point deadline = Clock::now();
    const auto period
        = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(block_us));
    uint32_t dropped_before = 0;
    for (int i = 0; i < buffers * calls_per_buffer; ++i) {
        deadline += period;
        const bool completes = i % calls_per_buffer == calls_per_buffer - 1;
        if (i == skip)
            dropped_before = ugen->dropped;
        const double us = time_us([&] { unit->run(); });
        if (i >= skip)
            (completes ? t.boundary : t.ordinary).push_back(us);
        std::this_thread::sleep_until(deadline);
    }
    t.dropped = ugen->dropped - dropped_before;
    unit->destroy();
    return t;
}

std::vector<double> fractions(const std::vector<double>& us) {
    std::vector<double> f;
    for (double v : us)
        f.push_back(v / block_us);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "models");
    const std::string json_path = args.get("--json", "unit_costs.json");
    const double buffers_scale = args.number("--buffers-scale", 1.0);
    const std::string parts = args.get("--parts", "inline,threaded");
    PairedPlan plan;
    plan.budget_s = args.number("--budget", 4.0);

    tenz_test::Host host;
    std::vector<Json> inline_records, threaded_records;
    if (parts.find("inline") != std::string::npos)
        for (const Case& c : inline_cases)
            inline_records.push_back(inline_case(host, models, c, plan));

    for (const ThreadedCase& tc : threaded_cases) {
        if (parts.find("threaded") == std::string::npos)
            break;
        const Case& c = tc.c;
        ThreadedTimes t = run_threaded(host, models, c, std::max(8, static_cast<int>(tc.buffers * buffers_scale)));
        const std::string label = std::string(c.model) + "." + c.method + " @" + std::to_string(c.n);
        Json r;
        r.text("name", label).text("model", c.model).text("method", c.method).integer("n", c.n);
        r.num("buffer_us", c.n / sample_rate * 1e6);
        r.stats("ordinary_us", t.ordinary).stats("boundary_us", t.boundary);
        r.stats("ordinary_fraction", fractions(t.ordinary)).stats("boundary_fraction", fractions(t.boundary));
        r.integer("dropped", static_cast<int>(t.dropped)).integer("boundaries", static_cast<int>(t.boundary.size()));
        threaded_records.push_back(r);
        std::printf("%-28s threaded  ordinary p99 %.4f  boundary median %.4f p99 %.4f max %.4f of a block; "
                    "%u of %zu buffers dropped\n",
                    label.c_str(), percentile(fractions(t.ordinary), 0.99), median(fractions(t.boundary)),
                    percentile(fractions(t.boundary), 0.99), percentile(fractions(t.boundary), 1.0), t.dropped,
                    t.boundary.size());
        std::fflush(stdout);
    }

    Json doc;
    doc.text("program", "unit_costs")
        .text("blas", blas_library())
        .integer("intra_op_threads", tenz_bench::intra_op_threads());
    doc.num("block_us", block_us);
    doc.objects("inline", inline_records).objects("threaded", threaded_records);
    write_json(json_path, doc);
    return 0;
}
