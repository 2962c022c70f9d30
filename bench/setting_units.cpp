// TenzSet and TenzGet on the server stand-in while an inference of the same model runs on another
// thread nearly all the time, as a threaded TenzUGen's worker does with a heavy model: the same
// MethodRunner, with the settings passes around each buffer.
//
// store: the real-time path, the units only touching the setting's slot; a stand-in for the
//   non-real-time thread serves their requests. The value changes at every block, so every
//   TenzSet block writes, and the blocks follow each other without pause, the harshest case
//   for the slot's atomics.
// direct: the same units built for an offline render, calling the model's setter and getter in
//   their block, which is what a real-time server ran before the store: they wait for the model's
//   lock whenever the worker holds it (a voice's replay of the settings, a reload).
// One direct block follows every `ratio` store blocks, so both are measured side by side.
//
//   tenz_bench_settings --models DIR --json FILE [--blocks N] [--ratio R] [--n SAMPLES]
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <SC_FifoMsg.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"

using namespace tenz_bench;

namespace {

// The servers hand a unit's message to their non-real-time thread through a lock-free queue; the
// stand-in's own queue takes a mutex, which would put the consumer's scheduling into the figures.
// One producer (the measuring thread), one consumer (the non-real-time stand-in).
class MessageRing {
public:
    bool push(const FifoMsg& msg) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == slots_.size())
            return false;
        slots_[head % slots_.size()] = msg;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    void perform_all() {
        size_t tail = tail_.load(std::memory_order_relaxed);
        while (tail != head_.load(std::memory_order_acquire)) {
            FifoMsg msg = slots_[tail % slots_.size()];
            tail_.store(++tail, std::memory_order_release);
            msg.Perform();
        }
    }

private:
    std::array<FifoMsg, 1024> slots_ {};
    std::atomic<size_t> head_ { 0 }, tail_ { 0 };
};

MessageRing ring;

bool send_to_ring(World*, FifoMsg& msg) { return ring.push(msg); }

// The measuring thread at real-time priority when the system allows it, as a server's audio
// thread runs; the figures say which it was.
bool raise_priority() {
    sched_param param {};
    param.sched_priority = 80;
    const bool raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    mlockall(MCL_CURRENT | MCL_FUTURE);
    return raised;
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", "");
    const std::string json = args.get("--json", "");
    const int blocks = static_cast<int>(args.number("--blocks", 100000));
    const int ratio = static_cast<int>(args.number("--ratio", 100));
    const int n = static_cast<int>(args.number("--n", 2048));
    if (models.empty() || json.empty()) {
        std::fprintf(stderr, "usage: tenz_bench_settings --models DIR --json FILE [--blocks N] [--ratio R]\n");
        return 2;
    }

    tenz_test::Host host;
    host.table().fSendMsgFromRT = &send_to_ring;
    const uint16_t id = 40;
    ModelDesc* model = model_registry.load(id, models + "/conv_gain.ts");
    if (!model) {
        std::fprintf(stderr, "cannot load %s/conv_gain.ts\n", models.c_str());
        return 1;
    }
    host.take_printed();
    auto store_set = host.make_unit("TenzSet", { id, 0, 1.0f }, 0, 64, true);
    auto store_get = host.make_unit("TenzGet", { id, 0 }, 1, 64, true);
    auto direct_set = host.make_unit("TenzSet", { id, 0, 1.0f }, 0, 64, false);
    auto direct_get = host.make_unit("TenzGet", { id, 0 }, 1, 64, false);

    std::atomic<bool> running { true };
    std::atomic<long> inferences { 0 };
    std::vector<float> in(static_cast<size_t>(n), 0.1f), out(static_cast<size_t>(n), 0.0f);
    // Back to back: the model is busy nearly all the time. The runner is made, run and destroyed
    // on the worker, as a unit's is.
    std::thread worker([&] {
        const MethodDesc& forward = model->methods().at(0);
        float* const in_halves[2] = { in.data(), in.data() };
        float* const out_halves[2] = { out.data(), out.data() };
        MethodRunner runner(model->backend, forward.name, forward.inDim, forward.inRatio, forward.outDim,
                            forward.outRatio, n, in_halves, out_halves);
        runner.prepare();
        while (running.load()) {
            model->settings_before_inference();
            runner.run(0);
            model->settings_after_inference(&runner);
            inferences.fetch_add(1);
        }
    });
    std::thread non_real_time([&] {
        while (running.load()) {
            ring.perform_all();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Warm up: the first inferences are slow.
    while (inferences.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const bool real_time_priority = raise_priority();
    std::vector<double> store_set_us, store_get_us, direct_set_us, direct_get_us;
    store_set_us.reserve(static_cast<size_t>(blocks));
    store_get_us.reserve(static_cast<size_t>(blocks));
    const auto started = Clock::now();
    const long inferences_before = inferences.load();
    for (int i = 0; i < blocks; ++i) {
        const float value = 1.0f + 0.5f * std::sin(0.001f * static_cast<float>(i));
        store_set->set_input(2, value);
        store_set_us.push_back(time_us([&] { store_set->run(); }));
        store_get_us.push_back(time_us([&] { store_get->run(); }));
        if (i % ratio == 0) {
            direct_set->set_input(2, value);
            direct_set_us.push_back(time_us([&] { direct_set->run(); }));
            direct_get_us.push_back(time_us([&] { direct_get->run(); }));
        }
    }
    const double wall_s = micros_since(started) / 1e6;
    const long inferences_during = inferences.load() - inferences_before;
    running.store(false);
    worker.join();
    non_real_time.join();
    ring.perform_all();

    const double inference_us = inferences_during > 0 ? wall_s * 1e6 / static_cast<double>(inferences_during) : 0.0;
    Json doc;
    doc.integer("blocks", blocks)
        .integer("ratio", ratio)
        .integer("n", n)
        .num("inference_us_mean", inference_us)
        .flag("real_time_priority", real_time_priority)
        .stats("store_set_us", store_set_us)
        .stats("store_get_us", store_get_us)
        .stats("direct_set_us", direct_set_us)
        .stats("direct_get_us", direct_get_us);
    write_json(json, doc);
    std::printf(
        "settings: %s priority, inference %.0f us; store TenzSet p99 %.2f max %.2f us, TenzGet p99 %.2f max %.2f us; "
        "direct TenzSet p99 %.0f max %.0f us, TenzGet p99 %.0f max %.0f us\n",
        real_time_priority ? "real-time" : "normal", inference_us, percentile(store_set_us, 0.99), max_of(store_set_us),
        percentile(store_get_us, 0.99), max_of(store_get_us), percentile(direct_set_us, 0.99), max_of(direct_set_us),
        percentile(direct_get_us, 0.99), max_of(direct_get_us));
    return 0;
}
