// What the audio thread does inside real-time TenzSet and TenzGet units: with the checker linked
// in, every heap call, mutex lock and thread start or join made on the calling thread while it is
// inside a unit's constructor, calculation function or destructor is counted, and there must be
// none, also while a threaded TenzUGen of the same model runs its worker, a reload moves the
// setting away and back, or the queue to the non-real-time thread is full.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "tests/rtcheck/rt_check.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"

namespace {

using tenz_test::Host;
using tenz_test::TestUnit;

constexpr float mixer_id = 31;
// The mixer fixture's settings, by index.
enum : uint16_t { level, pan };

struct SettingCase {
    const char* name;
    bool threaded_unit; // a threaded TenzUGen of the model plays beside the setting units
    bool reload; // the setting moves away (mixer_moved.ts lacks pan) and comes back
    bool queue_full; // fSendMsgFromRT refuses every message
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class SettingUnitsContract : public ::testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override {
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), "mixer.ts"), nullptr);
    }
    void TearDown() override {
        host.refuse_rt_messages = false;
        host.run_rt_messages();
        tenz_engine::engine().set_grace_ns(0);
    }
    void reload(const char* file) {
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), file), nullptr);
        host.take_printed();
    }
    Host host;
};

TEST_P(SettingUnitsContract, ConstructorNextAndDestructorNeitherAllocateNorLockNorStartThreads) {
    const SettingCase& c = GetParam();
    // The stand-in does not keep real time: a boundary waits for the worker.
    tenz_engine::engine().set_grace_ns(int64_t(20) * 1000000000);
    host.refuse_rt_messages = c.queue_full;
    tenz_rt_check_reset();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<TestUnit>> units;
        units.push_back(host.make_unit("TenzSet", { mixer_id, level, 0.25f }, 0, 64, true));
        units.push_back(host.make_unit("TenzSet", { mixer_id, pan, 0.5f }, 0, 64, true));
        units.push_back(host.make_unit("TenzGet", { mixer_id, level }, 1, 64, true));
        units.push_back(host.make_unit("TenzGet", { mixer_id, pan }, 1, 64, true));
        if (c.threaded_unit) {
            units.push_back(host.make_unit("TenzUGen", { mixer_id, 0, 64, 1.0f }, 1, 64, true));
            ASSERT_TRUE(units.back()->as<TenzUGen>()->ready) << host.printed();
        }
        for (int call = 0; call < 3 * 2048 / 64; ++call) {
            if (c.reload && call == 32)
                reload("mixer_moved.ts");
            if (c.reload && call == 64)
                reload("mixer.ts");
            // A new value every block, so that every block writes the slot and asks for it to be
            // applied.
            units[0]->set_input(2, static_cast<float>(call) / 256.0f);
            units[1]->set_input(2, static_cast<float>(-call) / 256.0f);
            for (auto& unit : units)
                unit->run();
            // The non-real-time thread, between blocks (outside the checked scopes).
            if (call % 4 == 0)
                host.run_rt_messages();
        }
        // The last write is still waiting when the synth ends: the destructor hands it on.
        units[0]->set_input(2, 0.875f);
        units[0]->run();
        for (auto& unit : units)
            unit->destroy();
        host.run_rt_messages();
    }
    const TenzRtCounts counts = tenz_rt_check_counts();
    EXPECT_GT(counts.scopes, 3u * 4u * 96u) << "the checker never saw the units";
    EXPECT_EQ(counts.heap, 0u);
    EXPECT_EQ(counts.mutex, 0u);
    EXPECT_EQ(counts.threads, 0u);
    EXPECT_EQ(host.rt_pool.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TenzSetAndTenzGet, SettingUnitsContract,
                         ::testing::Values(SettingCase { "Alone", false, false, false },
                                           SettingCase { "BesideAThreadedUnit", true, false, false },
                                           SettingCase { "AcrossReloads", false, true, false },
                                           SettingCase { "QueueFull", true, true, true }),
                         [](const ::testing::TestParamInfo<SettingCase>& p) { return std::string(p.param.name); });

} // namespace
