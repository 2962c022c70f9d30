// What a reload's crossfade costs the audio thread.
//
// Two threaded units play side by side on the real-time stand-in, paced at the block rate, each on
// a model id of its own: one made with the policy's fade (20 ms), one with the fade off (a hard
// switch). A reloader thread, as the server's non-real-time thread would, loads the other of two
// copies of the model file under both ids every `--period` ms. The audio thread's time at each
// buffer boundary is sorted into the boundaries that take one of the buffers right after their
// unit's reload (the fade's buffers and the one after them, the same count for both units) and the
// steady ones, with the buffers each unit dropped because its worker was late. The fade runs both
// voices on the worker; what it may cost the audio thread is a worker that comes late.
//
//   tenz_bench_fade --models DIR --json FILE [--reloads N] [--period MS]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/bare_torch.hpp"
#include "bench/bench_util.hpp"
#include "engine/engine.hpp"
#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"
#include "units/tenz_ugen.hpp"

using namespace tenz_bench;

namespace {

constexpr int block = 64;
constexpr double sample_rate = 48000.0;
constexpr double block_us = block / sample_rate * 1e6;
constexpr int fade_ms = 20;

struct Case {
    const char* model;
    int n;
};

// The identity model shows the fade's own arithmetic; the others a second inference that takes
// a noticeable share of the buffer (codec_large's most of it).
const Case cases[] = { { "identity", 512 }, { "conv_small", 512 }, { "conv_small", 2048 }, { "codec_large", 2048 } };

struct Boundary {
    int call; // index of the call in the run
    double us; // the audio thread's time in it
    bool dropped; // the unit dropped the buffer it was due to take
};

struct Side {
    uint16_t id;
    std::unique_ptr<tenz_test::TestUnit> unit;
    std::vector<Boundary> boundaries;
    std::vector<int> reloaded_after; // the call during which each reload finished
};

struct Sorted {
    std::vector<double> window_us, steady_us;
    int window_dropped = 0, steady_dropped = 0;
};

// The first `window` boundaries after each reload, and the rest.
Sorted sort_boundaries(const Side& side, int window, int skip_calls) {
    Sorted s;
    size_t next_reload = 0;
    int left = 0;
    for (const Boundary& b : side.boundaries) {
        while (next_reload < side.reloaded_after.size() && side.reloaded_after[next_reload] < b.call) {
            left = window;
            ++next_reload;
        }
        if (b.call < skip_calls) {
            left = std::max(0, left - 1);
            continue;
        }
        if (left > 0) {
            s.window_us.push_back(b.us);
            s.window_dropped += b.dropped;
            --left;
        } else {
            s.steady_us.push_back(b.us);
            s.steady_dropped += b.dropped;
        }
    }
    return s;
}

std::vector<double> fractions(const std::vector<double>& us) {
    std::vector<double> f;
    for (double v : us)
        f.push_back(v / block_us);
    return f;
}

double ratio(double a, double b) { return b > 0.0 ? a / b : 0.0; }

Json run_case(tenz_test::Host& host, const std::string& models, const std::string& scratch, const Case& c,
              uint16_t first_id, int reloads, double period_ms) {
    namespace fs = std::filesystem;
    const std::string source = models + "/" + c.model + ".ts";
    // Two files of the same model: a reload needs another path (an unchanged file is kept).
    const std::string files[2] = { scratch + "/" + c.model + "_a.ts", scratch + "/" + c.model + "_b.ts" };
    for (const std::string& file : files)
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);

    Side sides[2];
    const int fades[2] = { fade_ms, 0 };
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int k = 0; k < 2; ++k) {
        sides[k].id = static_cast<uint16_t>(first_id + k);
        if (!model_registry.load(sides[k].id, files[0], ModelRegistry::real_time_warm_size))
            throw std::runtime_error("the registry could not load " + files[0]);
        tenz_engine::engine().set_fade_ms(fades[k]);
        sides[k].unit = host.make_unit(
            "TenzUGen", { static_cast<float>(sides[k].id), 0.0f, static_cast<float>(c.n), 0.0f }, 1, block, true);
        if (sides[k].unit->unit()->mCalcFunc != &TenzUGen::next)
            throw std::runtime_error("the unit disabled itself: " + host.take_printed());
        for (int i = 0; i < block; ++i)
            sides[k].unit->input(3)[i] = noise(rng);
    }
    tenz_engine::engine().set_fade_ms(fade_ms);

    const int calls_per_buffer = c.n / block;
    const int period_calls = static_cast<int>(period_ms * 1000.0 / block_us);
    // The units' first buffers wait for their workers' warm-up, and the first reload comes after them.
    const int skip_calls = 4 * calls_per_buffer;
    // A slow model's loads may take longer than the period: the run lasts until the last reload
    // has had a period to play out, within a bound.
    const int longest = skip_calls + 4 * (reloads + 1) * period_calls;
    std::atomic<int> call_now { 0 };
    std::atomic<int> last_reload_call { -1 };
    std::atomic<bool> done { false };
    std::mutex reload_mutex;

    std::thread reloader([&] {
        int next = skip_calls + period_calls / 2;
        for (int r = 0; r < reloads && !done.load(); ++r, next += period_calls) {
            while (call_now.load() < next && !done.load())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (Side& side : sides) {
                if (!model_registry.load(side.id, files[(r + 1) % 2], ModelRegistry::real_time_warm_size))
                    std::fprintf(stderr, "the reload of %s failed\n", files[(r + 1) % 2].c_str());
                std::lock_guard<std::mutex> lock(reload_mutex);
                side.reloaded_after.push_back(call_now.load());
            }
        }
        last_reload_call.store(call_now.load());
    });

    const auto period
        = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(block_us));
    Clock::time_point deadline = Clock::now();
    for (int i = 0; i < longest; ++i) {
        const int last = last_reload_call.load();
        if (last >= 0 && i > last + period_calls)
            break;
        call_now.store(i);
        deadline += period;
        const bool completes = i % calls_per_buffer == calls_per_buffer - 1;
        // The two units in turns, so that neither always runs first in the block.
        for (int j = 0; j < 2; ++j) {
            Side& side = sides[(i / calls_per_buffer + j) % 2];
            TenzUGen* ugen = side.unit->as<TenzUGen>();
            const uint32_t dropped_before = ugen->dropped;
            const double us = time_us([&] { side.unit->run(); });
            if (completes)
                side.boundaries.push_back({ i, us, ugen->dropped != dropped_before });
        }
        std::this_thread::sleep_until(deadline);
    }
    done.store(true);
    reloader.join();
    for (Side& side : sides)
        side.unit->destroy();

    // The fade's buffers, the one in flight at the reload, and the one after the fade ends.
    const int window = static_cast<int>(std::ceil(fade_ms / 1000.0 * sample_rate / c.n)) + 2;
    std::lock_guard<std::mutex> lock(reload_mutex);
    const Sorted fade = sort_boundaries(sides[0], window, skip_calls);
    const Sorted hard = sort_boundaries(sides[1], window, skip_calls);
    const std::string label = std::string(c.model) + ".forward @" + std::to_string(c.n);
    const double fade_p99 = percentile(fractions(fade.window_us), 0.99);
    const double hard_p99 = percentile(fractions(hard.window_us), 0.99);
    const double steady_p99 = percentile(fractions(fade.steady_us), 0.99);
    std::printf("%-26s boundary p99 (of a block): fading %.4f, hard switch %.4f, steady %.4f; fading/hard p99 %.2f "
                "median %.2f, fading/steady p99 %.2f; dropped in %zu reload windows: fading %d, hard %d "
                "(steady %d, %d)\n",
                label.c_str(), fade_p99, hard_p99, steady_p99, ratio(fade_p99, hard_p99),
                ratio(median(fade.window_us), median(hard.window_us)), ratio(fade_p99, steady_p99),
                sides[0].reloaded_after.size(), fade.window_dropped, hard.window_dropped, fade.steady_dropped,
                hard.steady_dropped);
    std::fflush(stdout);

    Json r;
    r.text("name", label).text("model", c.model).integer("n", c.n).integer("fade_ms", fade_ms);
    r.integer("reloads", static_cast<int>(sides[0].reloaded_after.size())).integer("window_buffers", window);
    r.stats("fading_window_fraction", fractions(fade.window_us))
        .stats("hard_window_fraction", fractions(hard.window_us))
        .stats("fading_steady_fraction", fractions(fade.steady_us))
        .stats("hard_steady_fraction", fractions(hard.steady_us));
    r.num("fading_over_hard_p99", ratio(fade_p99, hard_p99))
        .num("fading_over_hard_median", ratio(median(fade.window_us), median(hard.window_us)))
        .num("fading_over_steady_p99", ratio(fade_p99, steady_p99));
    r.integer("fading_window_dropped", fade.window_dropped)
        .integer("hard_window_dropped", hard.window_dropped)
        .integer("fading_steady_dropped", fade.steady_dropped)
        .integer("hard_steady_dropped", hard.steady_dropped);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "models");
    const std::string json_path = args.get("--json", "reload_fade.json");
    const int reloads = static_cast<int>(args.number("--reloads", 40));
    const double period_ms = args.number("--period", 250);
    // One intra-op thread, as the thread policy gives a unit's worker in real time.
    tenz_bench::set_intra_op_threads(1);

    char pattern[] = "/tmp/tenz-bench-fade-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = pattern;

    tenz_test::Host host;
    host.world()->mRealTime = true;
    std::vector<Json> records;
    uint16_t next_id = 230;
    for (const Case& c : cases) {
        records.push_back(run_case(host, models, scratch, c, next_id, reloads, period_ms));
        next_id = static_cast<uint16_t>(next_id + 2);
    }
    std::filesystem::remove_all(scratch);

    Json doc;
    doc.text("program", "reload_fade")
        .text("blas", blas_library())
        .integer("intra_op_threads", tenz_bench::intra_op_threads());
    doc.num("block_us", block_us).num("period_ms", period_ms);
    doc.objects("cases", records);
    write_json(json_path, doc);
    return 0;
}
