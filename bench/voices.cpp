// Many synths on one model against the same synths on copies of it: the voices of one loaded
// model run side by side, each with its own state, the weights shared.
//
// For each model and buffer size, V threaded units (V = 1, 4, 8, 16) on ONE loaded model and on V
// loaded copies, on the real-time stand-in with the calls paced at the block rate and the
// engine's own grace (a quarter block): the median time of each inference on its worker (from the
// units' buffer observer), over one voice alone, and the buffers the units dropped. Then the
// process's resident memory for 16 voices of one model against one voice: what an extra voice
// costs, beside the size of the model's weights.
//
//   tenz_bench_voices --models DIR --json FILE [--seconds S]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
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

struct Case {
    const char* model;
    int n;
};

const Case cases[]
    = { { "conv_small", 512 }, { "conv_small", 2048 }, { "conv_gain_48", 512 }, { "conv_gain_48", 2048 } };
const int voice_counts[] = { 1, 4, 8, 16 };

std::mutex& times_mutex() {
    static std::mutex m;
    return m;
}
std::vector<double>& times() {
    static std::vector<double> t;
    return t;
}
thread_local Clock::time_point started;
void buffer_started() { started = Clock::now(); }
void buffer_ended() {
    const double us = micros_since(started);
    std::lock_guard<std::mutex> lock(times_mutex());
    times().push_back(us);
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        std::getline(status, key);
    }
    return 0;
}

struct Played {
    double median_us = 0.0;
    unsigned dropped = 0;
};

// Makes one unit per id in `ids`, plays them paced at the block rate for `seconds`, frees them.
Played play(tenz_test::Host& host, const std::vector<uint16_t>& ids, int n, double seconds) {
    std::vector<std::unique_ptr<tenz_test::TestUnit>> units;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (uint16_t id : ids) {
        units.push_back(
            host.make_unit("TenzUGen", { static_cast<float>(id), 0.0f, static_cast<float>(n), 0.0f }, 1, block, true));
        for (int i = 0; i < block; ++i)
            units.back()->input(3)[i] = noise(rng);
    }
    const auto period
        = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(block * 1e6 / 48000.0));
    const int blocks = static_cast<int>(seconds * 48000.0 / block);
    // The first two buffers of each unit are left out of the times: its first calls.
    const int skip = 2 * (n / block);
    Clock::time_point deadline = Clock::now();
    for (int i = 0; i < blocks; ++i) {
        if (i == skip) {
            std::lock_guard<std::mutex> lock(times_mutex());
            times().clear();
        }
        deadline += period;
        for (auto& unit : units)
            unit->run();
        std::this_thread::sleep_until(deadline);
    }
    Played result;
    {
        std::lock_guard<std::mutex> lock(times_mutex());
        result.median_us = median(times());
    }
    for (auto& unit : units) {
        result.dropped += unit->as<TenzUGen>()->dropped;
        unit->destroy();
    }
    return result;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "models");
    const std::string json_path = args.get("--json", "voices.json");
    const double seconds = args.number("--seconds", 3);
    tenz_bench::set_intra_op_threads(1);
    // Tensors come from where the plug-in takes them, so that the memory figures are the server's.
    use_malloc_for_tensors();

    tenz_test::Host host;
    host.world()->mRealTime = true;
    buffer_observer().before = &buffer_started;
    buffer_observer().after = &buffer_ended;
    std::vector<Json> records;
    uint16_t next_id = 200;
    const int workers = tenz_engine::engine().policy().workers;

    for (const Case& c : cases) {
        const std::string path = models + "/" + c.model + ".ts";
        const std::string name = std::string(c.model) + ".forward @" + std::to_string(c.n);
        std::vector<uint16_t> copies;
        for (int k = 0; k < 16; ++k) {
            const uint16_t id = next_id++;
            if (!model_registry.load(id, path, ModelRegistry::real_time_warm_size)) {
                std::fprintf(stderr, "the registry could not load %s\n", path.c_str());
                return 1;
            }
            copies.push_back(id);
        }
        double alone_us = 0.0;
        for (int voices : voice_counts) {
            const Played one_model
                = play(host, std::vector<uint16_t>(static_cast<size_t>(voices), copies[0]), c.n, seconds);
            const Played on_copies
                = play(host, std::vector<uint16_t>(copies.begin(), copies.begin() + voices), c.n, seconds);
            if (voices == 1)
                alone_us = one_model.median_us;
            Json r;
            r.text("name", name).integer("voices", voices).integer("workers", workers);
            r.num("one_model_us", one_model.median_us).num("copies_us", on_copies.median_us);
            r.num("per_voice_over_alone", one_model.median_us / alone_us);
            r.integer("one_model_dropped", one_model.dropped).integer("copies_dropped", on_copies.dropped);
            std::printf(
                "%-24s %2d voices: one model %8.0f us (%.2f of alone), %u dropped; copies %8.0f us, %u dropped\n",
                name.c_str(), voices, one_model.median_us, one_model.median_us / alone_us, one_model.dropped,
                on_copies.median_us, on_copies.dropped);
            records.push_back(r);
        }
    }

    // What an extra voice costs: 16 voices of one model against one, resident memory after their
    // first buffers (the voices are made on the workers when the units are prepared). That includes
    // the working memory of up to 16 calls at once, the first time so many run; 32 voices against
    // 16 then shows what the voices themselves keep, where there are no more than 16 workers (as
    // many calls at once either way).
    std::vector<Json> memory;
    for (const char* model : { "conv_small", "codec_large" }) {
        const std::string path = models + "/" + std::string(model) + ".ts";
        const uint16_t id = next_id++;
        const long before_load = resident_kb();
        if (!model_registry.load(id, path, ModelRegistry::real_time_warm_size))
            return 1;
        const long loaded = resident_kb();
        auto hold = [&](int voices) {
            std::vector<std::unique_ptr<tenz_test::TestUnit>> units;
            for (int v = 0; v < voices; ++v)
                units.push_back(
                    host.make_unit("TenzUGen", { static_cast<float>(id), 0.0f, 2048.0f, 0.0f }, 1, block, true));
            for (int i = 0; i < 3 * 2048 / block; ++i)
                for (auto& unit : units)
                    unit->run();
            const long kb = resident_kb();
            for (auto& unit : units)
                unit->destroy();
            return kb;
        };
        const long one = hold(1);
        const long sixteen = hold(16);
        const long thirty_two = hold(32);
        Json r;
        r.text("model", model).integer("model_load_kb", loaded - before_load);
        r.integer("one_voice_kb", one)
            .integer("sixteen_voices_kb", sixteen)
            .integer("thirty_two_voices_kb", thirty_two);
        r.num("per_extra_voice_kb", static_cast<double>(sixteen - one) / 15.0);
        r.num("per_voice_beyond_sixteen_kb", static_cast<double>(thirty_two - sixteen) / 16.0);
        std::printf("%-12s load +%ld KB; 16 voices - 1 voice: %ld KB (%.0f KB per extra voice); 32 - 16: %ld KB "
                    "(%.0f KB per voice)\n",
                    model, loaded - before_load, sixteen - one, static_cast<double>(sixteen - one) / 15.0,
                    thirty_two - sixteen, static_cast<double>(thirty_two - sixteen) / 16.0);
        memory.push_back(r);
    }
    buffer_observer().before = nullptr;
    buffer_observer().after = nullptr;

    Json doc;
    doc.text("program", "voices").integer("workers", workers).num("seconds", seconds);
    doc.objects("cases", records).objects("memory", memory);
    write_json(json_path, doc);
    return 0;
}
