// Lookups from the audio thread while the non-real-time thread inserts, reserves and reloads:
// the reader must only ever see whole records, and records it holds must stay alive.
#include "tests/registry/registry_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

using tenz_test::fixture_model;
using tenz_test::RegistryTest;

namespace {

// LibTorch is not instrumented by the sanitizers; its thread pool only adds noise here.
const bool single_threaded_torch = setenv("OMP_NUM_THREADS", "1", 0) == 0;

// The methods of example.ts and other.ts, as the reader must find them.
bool known_method(const MethodDesc& m) {
    if (m.name == "forward")
        return m.inDim == 1 && m.inRatio == 1 && m.outDim == 1 && m.outRatio == 1;
    if (m.name == "encode")
        return m.inDim == 1 && m.inRatio == 512 && m.outDim == 4 && m.outRatio == 512;
    if (m.name == "decode")
        return m.inDim == 4 && m.inRatio == 256 && m.outDim == 1 && m.outRatio == 256;
    return false;
}

bool known_setting(const std::string& name) { return name == "gain" || name == "mode" || name == "pitch"; }

} // namespace

TEST_F(RegistryTest, ReadersSeeWholeRecordsWhileModelsLoadAndReload) {
    ASSERT_TRUE(single_threaded_torch);
    const std::string paths[] = { fixture_model("example.ts"), fixture_model("other.ts") };
    ModelDesc* first = registry.load(0, paths[0]);
    ASSERT_NE(first, nullptr);
    // Held across every reload below, as a running unit holds its method.
    const MethodDesc* held = first->get_method(1, false);
    ASSERT_NE(held, nullptr);

    std::atomic<bool> done { false };
    std::atomic<long> bad { 0 }, reads { 0 };
    std::thread reader([&] {
        while (!done.load()) {
            for (uint16_t id = 0; id < 8; ++id) {
                ModelDesc* desc = registry.get(id, false);
                if (!desc)
                    continue;
                for (uint16_t index = 0; index < 3; ++index) {
                    const MethodDesc* method = desc->get_method(index, false);
                    if (method && !known_method(*method))
                        ++bad;
                    std::string name = desc->setting_name(index, false);
                    if (!name.empty() && !known_setting(name))
                        ++bad;
                }
                const int32_t size = desc->minBufferSize.load();
                if (size != 512 && size != 256)
                    ++bad;
                ++reads;
            }
            if (!known_method(*held) || held->name != "encode")
                ++bad;
        }
    });

    for (int round = 0; round < 12; ++round) {
        EXPECT_EQ(registry.load(0, paths[(round + 1) % 2]), first);
        const int32_t id = registry.next_free_id();
        if (id < 6) {
            EXPECT_NE(registry.load(static_cast<uint16_t>(id), paths[round % 2]), nullptr);
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(registry.loaded_count, 6);
}
