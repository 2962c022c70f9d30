// The voices of one loaded model: each has the model's weights and compiled methods and a state of
// its own, so that a voice made for every note adds nothing that outlives it, and a rehearsal of
// an inline unit's next buffer leaves its voice alone. The main fixture model filters with a
// convolution in a submodule, which counts its buffers in a buffer tensor, and counts its own
// calls in an integer.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/voice.hpp"
#include "backend/voice_upkeep.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

torch::jit::Module stage_of(const torch::jit::Module& model) { return model.attr("stage").toModule(); }

at::Tensor weight_of(const torch::jit::Module& model) {
    return stage_of(model).attr("conv").toModule().attr("weight").toTensor();
}

float filtered_of(const torch::jit::Module& model) { return stage_of(model).attr("filtered").toTensor().item<float>(); }

// The fixture model loaded into a new backend (whose loads make spare voices, as in real time,
// when `warm_size` is above 0): 0 on success, as load_file.
int load_filter(std::unique_ptr<Backend>& backend, int warm_size = 0) {
    int loaded = -1;
    capture_output([&] {
        backend = std::make_unique<Backend>();
        backend->warm_size.store(warm_size);
        loaded = load_file(*backend, backend_model("voiced_filter"));
    });
    return loaded;
}

// Waits (up to 20 s) until the upkeep thread has done what was listed for `backend`.
void wait_for_upkeep(const Backend& backend) {
    for (int waited = 0; waited < 20000 && backend.upkeep_pending.load() > 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One unit's double buffers, 64 samples a half, the input at 0.25, and runners of the model's
// forward laid over them.
struct UnitBuffers {
    static constexpr int n = 64;
    std::vector<float> in = std::vector<float>(2 * n, 0.25f);
    std::vector<float> out = std::vector<float>(2 * n, 0.0f);
    float* in_halves[2] = { in.data(), in.data() + n };
    float* out_halves[2] = { out.data(), out.data() + n };

    UnitBuffers() = default;
    UnitBuffers(const UnitBuffers&) = delete;
    UnitBuffers& operator=(const UnitBuffers&) = delete;
    std::unique_ptr<MethodRunner> runner(Backend& backend) {
        return std::make_unique<MethodRunner>(backend, "forward", 1, 1, 1, 1, n, in_halves, out_halves);
    }
};

TEST(Voice, SharesTheWeightsAndKeepsItsOwnStateAtEveryDepth) {
    c10::InferenceMode inference_mode(true);
    torch::jit::Module model = torch::jit::load(backend_model("voiced_filter"));
    model.eval();
    torch::jit::Module voice = make_voice(model);
    torch::jit::Module other = make_voice(model);

    EXPECT_EQ(weight_of(voice).data_ptr(), weight_of(model).data_ptr());
    EXPECT_EQ(weight_of(other).data_ptr(), weight_of(model).data_ptr());
    const at::Tensor input = torch::linspace(-1.0, 1.0, 16).reshape({ 1, 1, 16 });
    const at::Tensor heard = voice.forward({ input }).toTensor();
    voice.forward({ input });
    EXPECT_TRUE(heard.equal(stage_of(model).attr("conv").toModule().forward({ input }).toTensor()));

    EXPECT_EQ(voice.attr("calls").toInt(), 2);
    EXPECT_EQ(filtered_of(voice), 2.0f);
    for (const torch::jit::Module* untouched : { &other, &model }) {
        EXPECT_EQ(untouched->attr("calls").toInt(), 0);
        EXPECT_EQ(filtered_of(*untouched), 0.0f);
    }
}

// A pattern makes a voice for every note. Each voice's methods must be the model's own: a copy
// with a class type of its own compiles every method again into the model's compilation unit,
// which keeps them (and their optimised plans) as long as the model is loaded.
TEST(Voice, NotesOnOneModelCompileNothingThatStaysBehind) {
    std::unique_ptr<Backend> backend;
    ASSERT_EQ(load_filter(backend), 0);
    const std::shared_ptr<torch::jit::CompilationUnit> unit = backend->module->_ivalue()->compilation_unit();
    UnitBuffers buffers;
    const auto note = [&] {
        const std::unique_ptr<MethodRunner> runner = buffers.runner(*backend);
        runner->prepare();
        EXPECT_EQ(runner->run(0), MethodRunner::Result::ran);
        EXPECT_EQ(runner->run(1), MethodRunner::Result::ran);
    };
    // The first note's calls may add what LibTorch compiles once per method.
    note();
    const size_t functions = unit->get_functions().size();
    for (int k = 0; k < 20; ++k)
        note();
    EXPECT_EQ(unit->get_functions().size(), functions);
}

// A free gives the model's memory back once nothing holds it: the voices that play it let go at
// their next buffer (or when their unit goes), and the free waits for exactly that.
TEST(Voice, AFreedModelIsHeldUntilEveryVoiceHasPlayedOrGone) {
    std::unique_ptr<Backend> backend;
    ASSERT_EQ(load_filter(backend), 0);
    UnitBuffers buffers;
    std::unique_ptr<MethodRunner> playing = buffers.runner(*backend);
    std::unique_ptr<MethodRunner> ending = buffers.runner(*backend);
    playing->prepare();
    ending->prepare();
    ASSERT_EQ(playing->run(0), MethodRunner::Result::ran);
    EXPECT_FALSE(backend->wait_for_voices(0));

    backend->unload();
    EXPECT_FALSE(backend->wait_for_voices(5));
    EXPECT_EQ(playing->run(1), MethodRunner::Result::unfit);
    EXPECT_FALSE(backend->wait_for_voices(5));
    ending.reset();
    // Its module is released on the upkeep thread, if one runs, soon after.
    EXPECT_TRUE(backend->wait_for_voices(20000));
    // A voice that finds the model freed makes none; its unit going changes nothing more.
    EXPECT_EQ(playing->run(0), MethodRunner::Result::unfit);
    playing.reset();
    EXPECT_EQ(backend->voices_held.load(), 0);
}

// A voice that goes hands its module on: the last voice of a freed model releases the model's
// code and weights, which on a worker would wait behind whoever holds the model's mutex (a load, a
// setting) and cost the worker's buffers the release itself. It is released on the plug-in's
// upkeep thread instead, still under the mutex, and a free's wait covers it.
TEST(Voice, AVoiceThatGoesLeavesItsModulesReleaseToAnotherThread) {
    start_voice_upkeep();
    std::unique_ptr<Backend> backend;
    ASSERT_EQ(load_filter(backend), 0);
    const std::weak_ptr<torch::jit::CompilationUnit> unit = backend->module->_ivalue()->compilation_unit();
    UnitBuffers buffers;
    std::unique_ptr<MethodRunner> runner = buffers.runner(*backend);
    runner->prepare();
    ASSERT_EQ(runner->run(0), MethodRunner::Result::ran);
    backend->unload();
    ASSERT_FALSE(unit.expired());

    std::unique_lock<std::mutex> hold(backend->mutex);
    std::future<void> gone = std::async(std::launch::async, [&] { runner.reset(); });
    const bool went = gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(went) << "the voice's unit waited for the model's mutex";
    if (went) {
        EXPECT_FALSE(unit.expired()) << "the module was released without the mutex";
        EXPECT_FALSE(backend->wait_for_voices(5));
    }
    hold.unlock();
    gone.wait();
    EXPECT_TRUE(backend->wait_for_voices(20000));
    EXPECT_TRUE(unit.expired());
}

// A note takes a voice made ahead for it; the next one is made on the upkeep thread, not on the
// worker that plays the note, whose other units' buffers would wait for the copy of the model's
// state (hundreds of microseconds even for a small model).
TEST(Voice, ANoteThatTakesASpareLeavesTheNextToTheUpkeepThread) {
    start_voice_upkeep();
    std::unique_ptr<Backend> backend;
    ASSERT_EQ(load_filter(backend, 64), 0);
    const auto spares = [&] {
        std::lock_guard<std::mutex> lock(backend->mutex);
        return backend->spare_voices->ready.size();
    };
    ASSERT_EQ(spares(), static_cast<size_t>(spare_voices_ahead));
    UnitBuffers buffers;
    const std::unique_ptr<MethodRunner> runner = buffers.runner(*backend);
    runner->prepare();
    ASSERT_EQ(runner->run(0), MethodRunner::Result::ran);
    EXPECT_EQ(spares(), static_cast<size_t>(spare_voices_ahead - 1));

    std::unique_lock<std::mutex> hold(backend->mutex);
    std::future<void> asked = std::async(std::launch::async, [&] { runner->after_run(); });
    const bool returned = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the note's worker waited to make the next voice itself";
    hold.unlock();
    asked.wait();
    wait_for_upkeep(*backend);
    EXPECT_EQ(spares(), static_cast<size_t>(spare_voices_ahead));
}

// A chord takes as many voices at once as it has notes; after it the model keeps that many ready,
// so that the next chord's notes make none before their first buffers (an inline unit at the
// block waits a quarter block for its worker, less than making a voice takes). At most
// spare_voices_most wait, however large the chord.
TEST(Voice, AChordLeavesAsManySpareVoicesForTheNextChord) {
    start_voice_upkeep();
    for (const int notes : { 5, spare_voices_most + 4 }) {
        SCOPED_TRACE(notes);
        std::unique_ptr<Backend> backend;
        ASSERT_EQ(load_filter(backend, 64), 0);
        const auto spares = [&] {
            std::lock_guard<std::mutex> lock(backend->mutex);
            return backend->spare_voices->ready.size();
        };
        const size_t kept = static_cast<size_t>(std::min(notes, spare_voices_most));
        ASSERT_EQ(spares(), static_cast<size_t>(spare_voices_ahead));
        for (int chord = 0; chord < 2; ++chord) {
            std::vector<std::unique_ptr<UnitBuffers>> buffers;
            std::vector<std::unique_ptr<MethodRunner>> runners;
            for (int k = 0; k < notes; ++k) {
                buffers.push_back(std::make_unique<UnitBuffers>());
                runners.push_back(buffers.back()->runner(*backend));
                runners.back()->prepare();
            }
            EXPECT_EQ(spares(), 0u);
            for (auto& runner : runners) {
                ASSERT_EQ(runner->run(0), MethodRunner::Result::ran);
                runner->after_run();
            }
            wait_for_upkeep(*backend);
            EXPECT_EQ(spares(), kept) << "after chord " << chord;
            runners.clear();
            wait_for_upkeep(*backend);
        }
    }
}

// An inline unit's worker rehearses the next buffer on a second voice, taken from the model's
// spares, just before the buffer is due. The unit's own voice must play as if there were no
// rehearsals (the fixture outputs its input plus its count of buffers), the model must keep as
// many spares for notes as before, and a runner that does not rehearse (a threaded unit's), or a
// model whose `warm_up` is False, never calls the model between buffers.
TEST(Voice, ARehearsalLeavesTheUnitsVoiceAndTheSparesForNotesAsTheyWere) {
    start_voice_upkeep();
    // The first rehearsal asks for the voice, the next buffer's upkeep takes it, and from then on
    // each one calls the model.
    for (const auto& [model, rehearsals] : { std::pair { "counting_voice", 5 }, { "counting_voice_unwarmed", 0 } }) {
        SCOPED_TRACE(model);
        std::unique_ptr<Backend> backend;
        int loaded = -1;
        capture_output([&, model = model] {
            backend = std::make_unique<Backend>();
            backend->warm_size.store(64);
            loaded = load_file(*backend, backend_model(model));
        });
        ASSERT_EQ(loaded, 0);
        const auto spares = [&] {
            std::lock_guard<std::mutex> lock(backend->mutex);
            return backend->spare_voices->ready.size();
        };
        UnitBuffers inline_unit, threaded_unit;
        const std::unique_ptr<MethodRunner> rehearsing = inline_unit.runner(*backend);
        const std::unique_ptr<MethodRunner> plain = threaded_unit.runner(*backend);
        rehearsing->set_rehearsing(true);
        for (MethodRunner* runner : { rehearsing.get(), plain.get() })
            runner->prepare();
        EXPECT_FALSE(rehearsing->rehearse()) << "rehearsed before any buffer had an input";
        int rehearsed = 0;
        for (int k = 0; k < 6; ++k) {
            ASSERT_EQ(rehearsing->run(k & 1), MethodRunner::Result::ran);
            ASSERT_EQ(plain->run(k & 1), MethodRunner::Result::ran);
            const float expected = 0.25f + static_cast<float>(k + 1);
            EXPECT_EQ(inline_unit.out[(k & 1) * UnitBuffers::n], expected) << "buffer " << k;
            EXPECT_EQ(threaded_unit.out[(k & 1) * UnitBuffers::n], expected) << "buffer " << k;
            for (MethodRunner* runner : { rehearsing.get(), plain.get() })
                runner->after_run();
            wait_for_upkeep(*backend);
            rehearsed += rehearsing->rehearse() ? 1 : 0;
            EXPECT_FALSE(plain->rehearse());
        }
        EXPECT_EQ(rehearsed, rehearsals);
        EXPECT_EQ(spares(), static_cast<size_t>(spare_voices_ahead));
    }
}

// At exit the upkeep thread stops after the task it is in, and what is still listed stays: the
// backends it was for must not go on counting it, or the registry's backends, destroyed after
// the stop, would wait for it without end (a test process hung at exit that way).
TEST(Voice, TasksLeftWhenTheUpkeepStopsNoLongerHoldTheirBackend) {
    VoiceUpkeep upkeep;
    upkeep.start();
    auto busy = std::make_unique<Backend>();
    auto waiting = std::make_unique<Backend>();
    std::unique_lock<std::mutex> hold(busy->mutex);
    torch::jit::Module module;
    // The upkeep thread takes this release and waits for the mutex held here...
    upkeep.release(*busy, module);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // ...so this refill stays listed, and the stop comes before the thread looks again.
    upkeep.refill(*waiting);
    EXPECT_EQ(waiting->upkeep_pending.load(), 1);
    std::future<void> stopped = std::async(std::launch::async, [&] { upkeep.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hold.unlock();
    stopped.wait();
    EXPECT_EQ(busy->upkeep_pending.load(), 0);
    EXPECT_EQ(waiting->upkeep_pending.load(), 0);
    // A backend that still counted the task would wait for it at its destruction without end.
    if (waiting->upkeep_pending.load() != 0)
        waiting.release();
}

} // namespace
