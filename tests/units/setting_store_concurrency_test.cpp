// The setting store under concurrent use, as a real-time server gives it: writers on several
// audio threads (supernova's DSP threads), a unit's worker applying writes around inferences, the
// non-real-time thread serving requests, and a TenzGet reading all the while. Run under
// ThreadSanitizer with the concurrency label.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/units/unit_fixture.hpp"
#include "units/setting_units.hpp"

namespace {

using tenz_test::Host;

constexpr float mixer_id = 31;
enum : uint16_t { level, pan };
constexpr int blocks = 3000;

TEST(SettingStore, ConcurrentWritersLoseNoWriteAndReadersSeeNoTornOrOlderValue) {
    Host host;
    // Through another file, so that the mixer starts from its own values in every run.
    ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), "mixer_moved.ts"), nullptr);
    ModelDesc* mixer = tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), "mixer.ts");
    ASSERT_NE(mixer, nullptr);
    auto level_writer = host.make_unit("TenzSet", { mixer_id, level, 0 }, 0, 64, true);
    auto pan_writer = host.make_unit("TenzSet", { mixer_id, pan, 0 }, 0, 64, true);
    auto level_reader = host.make_unit("TenzGet", { mixer_id, level }, 1, 64, true);

    std::atomic<bool> writing { true };
    // Values are whole numbers counting up: any other value is torn, a smaller one overtaken.
    auto writer = [](tenz_test::TestUnit* unit) {
        for (int i = 1; i <= blocks; ++i) {
            unit->set_input(2, static_cast<float>(i));
            unit->run();
        }
    };
    std::thread level_thread(writer, level_writer.get());
    std::thread pan_thread(writer, pan_writer.get());
    std::thread worker([&] {
        while (writing.load()) {
            mixer->settings_before_inference();
            mixer->settings_after_inference();
        }
    });
    std::thread non_real_time([&] {
        while (writing.load())
            host.run_rt_messages();
    });
    int torn = 0, overtaken = 0;
    float last = 0.0f;
    std::thread reader([&] {
        while (writing.load()) {
            level_reader->run();
            const float value = level_reader->output(0)[0];
            // 0.5 is the model's own value before the first write is applied.
            if (value != 0.5f && (value != std::floor(value) || value < 0.0f || value > blocks))
                ++torn;
            if (value != 0.5f && value < last)
                ++overtaken;
            if (value != 0.5f)
                last = value;
        }
    });

    level_thread.join();
    pan_thread.join();
    // Everything written is applied once the threads have had their turn; a lost write never is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool applied = false;
    while (!applied && std::chrono::steady_clock::now() < deadline) {
        applied = mixer->get_setting(level, false) == blocks && mixer->get_setting(pan, false) == blocks;
        std::this_thread::yield();
    }
    writing.store(false);
    worker.join();
    non_real_time.join();
    reader.join();
    host.run_rt_messages();
    level_reader->run();

    EXPECT_TRUE(applied) << "level " << mixer->get_setting(level, false) << ", pan " << mixer->get_setting(pan, false);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(overtaken, 0);
    EXPECT_EQ(level_reader->output(0)[0], static_cast<float>(blocks));
    EXPECT_EQ(host.take_printed(), "");
}

} // namespace
