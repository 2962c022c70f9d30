// TenzSet and TenzGet through the server stand-in: the exact text TenzSet hands to the setter,
// the values TenzGet reads, and the failures printed once or every block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "tests/backend/captured_log.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/setting_units.hpp"
#include "units/tenz_ugen.hpp"
#include "units/unit_work.hpp"
#include "tests/host/param_names.hpp"

namespace {

using tenz_test::Host;

constexpr float knobs_id = 20;
// Setting indices of the knobs model.
enum : uint16_t {
    value_setting,
    expected_setting,
    matches_setting,
    active_setting,
    count_setting,
    broken_setting,
    refuse_setting
};

class SettingUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        knobs = tenz_test::load_unit_model(host, static_cast<uint16_t>(knobs_id), "knobs.ts");
        ASSERT_NE(knobs, nullptr);
        ASSERT_NE(tenz_test::load_unit_model(host, 65535, "knobs.ts"), nullptr);
    }

    float read(uint16_t setting) { return knobs->get_setting(setting, true); }

    Host host;
    ModelDesc* knobs = nullptr;
};

struct TextCase {
    float value;
    const char* text;
};

class TenzSetText : public SettingUnitTest, public ::testing::WithParamInterface<TextCase> { };

TEST_P(TenzSetText, HandsTheSetterTheShortestTextOfItsFloat) {
    const TextCase& c = GetParam();
    ASSERT_TRUE(knobs->set_setting(expected_setting, c.text, true));
    const float calls = read(value_setting), matches = read(matches_setting);
    auto unit = host.make_unit("TenzSet", { knobs_id, value_setting, c.value }, 0);
    // Once in the constructor, then once per block, always exactly the text.
    EXPECT_EQ(read(value_setting), calls + 1);
    EXPECT_EQ(read(matches_setting), matches + 1);
    unit->run();
    unit->run();
    EXPECT_EQ(read(value_setting), calls + 3);
    EXPECT_EQ(read(matches_setting), matches + 3);
    EXPECT_EQ(host.printed(), "");
}

// Texts that read back to the same float, no longer: 1e-7 no longer arrives as six zeros.
INSTANTIATE_TEST_SUITE_P(
    TenzSet, TenzSetText,
    ::testing::Values(TextCase { 0.25f, "0.25" }, TextCase { 0.5f, "0.5" }, TextCase { -3.0f, "-3" },
                      TextCase { 1e-7f, "1e-07" }, TextCase { 0.1f, "0.1" }, TextCase { 0.123456789f, "0.12345679" },
                      TextCase { FLT_MAX, "3.4028235e+38" }, TextCase { -FLT_MAX, "-3.4028235e+38" }),
    [](const ::testing::TestParamInfo<TextCase>& p) { return tenz_test::param_name(p.index, p.param.text); });

class TenzSetNotFinite : public SettingUnitTest, public ::testing::WithParamInterface<float> { };

// No setter ever gets NaN or an infinity, whatever its parameter type (value takes a text): the
// failure log has one line naming the setting, then counts.
TEST_P(TenzSetNotFinite, NeverReachesTheSetter) {
    const float calls = read(value_setting);
    CapturedLog failures(knobs->backend);
    auto unit = host.make_unit("TenzSet", { knobs_id, value_setting, GetParam() }, 0);
    unit->run();
    unit->run();
    EXPECT_EQ(read(value_setting), calls);
    EXPECT_EQ(host.take_printed(), "");
    failures.log.summarise();
    const std::string shown = std::isnan(GetParam()) ? "nan" : GetParam() > 0 ? "inf" : "-inf";
    EXPECT_EQ(failures.take(),
              "TenzBackend: can't set attribute value: TenzSet's value " + shown
                  + " is not a finite number\nTenzBackend: can't set attribute value 2 more times\n");
}

INSTANTIATE_TEST_SUITE_P(TenzSet, TenzSetNotFinite,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity()));

TEST_F(SettingUnitTest, TenzSetFollowsItsValueInput) {
    auto unit = host.make_unit("TenzSet", { knobs_id, value_setting, 0.25f }, 0);
    ASSERT_TRUE(knobs->set_setting(expected_setting, "0.75", true));
    const float matches = read(matches_setting);
    unit->set_input(2, 0.75f);
    unit->run();
    EXPECT_EQ(read(matches_setting), matches + 1);
}

struct GetCase {
    float id;
    uint16_t setting;
    float value;
};

class TenzGetValue : public SettingUnitTest, public ::testing::WithParamInterface<GetCase> { };

TEST_P(TenzGetValue, PutsTheSettingOnItsOutputFromTheConstructorOn) {
    const GetCase& c = GetParam();
    auto unit = host.make_unit("TenzGet", { c.id, static_cast<float>(c.setting) }, 1);
    EXPECT_EQ(unit->output(0)[0], c.value);
    unit->run();
    EXPECT_EQ(unit->output(0)[0], c.value);
    EXPECT_EQ(host.printed(), "");
}

INSTANTIATE_TEST_SUITE_P(TenzGet, TenzGetValue,
                         ::testing::Values(GetCase { knobs_id, active_setting, 1.0f }, // a boolean that is true
                                           GetCase { knobs_id, count_setting, 3.0f }, // an integer
                                           GetCase { knobs_id + 0.9f, count_setting, 3.0f }, // ids truncate
                                           GetCase { 65535.5f, count_setting, 3.0f }),
                         [](const ::testing::TestParamInfo<GetCase>& p) {
                             return tenz_test::param_name(p.index, p.param.id, p.param.setting);
                         }); // the last id

TEST_F(SettingUnitTest, UnknownModelIsReportedOnceAndReadsZero) {
    auto unit = host.make_unit("TenzGet", { 77, 0 }, 1);
    EXPECT_EQ(host.take_printed(), "TenzBackend: id 77 not found\nTenzBackend: model 77 not found\n");
    EXPECT_TRUE(unit->unit()->mDone);
    EXPECT_EQ(unit->output(0)[0], 0.0f);
    unit->run();
    unit->run();
    for (int i = 0; i < unit->block(); ++i)
        ASSERT_EQ(unit->output(0)[i], 0.0f);
    EXPECT_EQ(host.printed(), "");
}

TEST_F(SettingUnitTest, SettingBeyondTheListIsReportedOnceAndNeverWritten) {
    const float calls = read(value_setting);
    auto unit = host.make_unit("TenzSet", { knobs_id, 9, 0.5f }, 0);
    EXPECT_EQ(host.take_printed(), "TenzBackend: setting 9 not found\n");
    EXPECT_TRUE(unit->unit()->mDone);
    unit->run();
    unit->run();
    EXPECT_EQ(host.printed(), "");
    EXPECT_EQ(read(value_setting), calls);
}

// A failing setter or getter is called at every control block: the audio thread prints nothing,
// the failure log gets one line with the model's reason and then counts.
TEST_F(SettingUnitTest, FailingModelCallsAreReportedOnceWithTheirReasonThenCounted) {
    ModelDesc* desc = model_registry.get(static_cast<uint16_t>(knobs_id), false);
    ASSERT_NE(desc, nullptr);
    CapturedLog failures(desc->backend);
    auto set = host.make_unit("TenzSet", { knobs_id, refuse_setting, 1 }, 0);
    set->run();
    set->run();
    auto get = host.make_unit("TenzGet", { knobs_id, broken_setting }, 1);
    EXPECT_EQ(get->output(0)[0], 0.0f);
    get->run();
    EXPECT_EQ(get->output(0)[0], 0.0f);
    EXPECT_EQ(host.take_printed(), "");
    failures.log.summarise();
    // The constructor's write and two blocks; the constructor's read and one block.
    EXPECT_EQ(failures.take(),
              "TenzBackend: can't set attribute refuse: set_refuse returned 1, not 0 or True\n"
              "TenzBackend: can't set attribute refuse 2 more times\n"
              "TenzBackend: can't get attribute broken: RuntimeError: broken getter\n"
              "TenzBackend: can't get attribute broken 1 more time\n");
    EXPECT_FALSE(set->unit()->mDone);
    EXPECT_FALSE(get->unit()->mDone);
}

TEST_F(SettingUnitTest, HandMadeUnitWithoutItsInputsIsDisabled) {
    auto unit = host.make_unit("TenzSet", { knobs_id, value_setting }, 0);
    EXPECT_EQ(host.take_printed(), "TenzBackend: the unit needs 3 inputs and 0 outputs, it has 2 and 0; disabling\n");
    EXPECT_TRUE(unit->unit()->mDone);
    unit->run();
}

struct IndexCase {
    float id;
    float setting;
    const char* printed;
};

class SettingUnitIndices : public SettingUnitTest,
                           public ::testing::WithParamInterface<std::tuple<IndexCase, const char*, bool>> { };

// Wrapped into 16 bits, these would address a model or setting nobody asked for.
TEST_P(SettingUnitIndices, NoIdOrIndexDisablesTheUnitWithOneLine) {
    const IndexCase& c = std::get<0>(GetParam());
    const std::string name = std::get<1>(GetParam());
    const bool real_time = std::get<2>(GetParam());
    const float calls = read(value_setting);
    std::vector<float> inputs = { c.id, c.setting };
    if (name == "TenzSet")
        inputs.push_back(0.5f);
    auto unit = host.make_unit(name, inputs, name == "TenzGet" ? 1 : 0, 64, real_time);
    EXPECT_EQ(host.take_printed(), c.printed);
    EXPECT_TRUE(unit->unit()->mDone);
    unit->run();
    host.run_rt_messages();
    if (name == "TenzGet") {
        EXPECT_EQ(unit->output(0)[0], 0.0f);
    }
    EXPECT_EQ(host.printed(), "");
    EXPECT_EQ(read(value_setting), calls);
}

INSTANTIATE_TEST_SUITE_P(
    Units, SettingUnitIndices,
    ::testing::Combine(
        ::testing::Values(
            IndexCase { std::numeric_limits<float>::quiet_NaN(), value_setting,
                        "TenzBackend: model id nan is not an id from 0 to 65535; disabling\n" },
            IndexCase { -1e10f, value_setting,
                        "TenzBackend: model id -1e+10 is not an id from 0 to 65535; disabling\n" },
            IndexCase { -1.0f, value_setting, "TenzBackend: model id -1 is not an id from 0 to 65535; disabling\n" },
            IndexCase { 65536.0f, value_setting,
                        "TenzBackend: model id 65536 is not an id from 0 to 65535; disabling\n" },
            IndexCase { knobs_id, std::numeric_limits<float>::quiet_NaN(),
                        "TenzBackend: setting index nan is not an index from 0 to 65535; disabling\n" },
            IndexCase { knobs_id, -2.0f, "TenzBackend: setting index -2 is not an index from 0 to 65535; disabling\n" },
            IndexCase { knobs_id, 65536.0f + value_setting,
                        "TenzBackend: setting index 65536 is not an index from 0 to 65535; disabling\n" }),
        ::testing::Values("TenzSet", "TenzGet"), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<IndexCase, const char*, bool>>& p) {
        return tenz_test::param_name(p.index, std::get<0>(p.param).id, std::get<0>(p.param).setting,
                                     std::get<1>(p.param), std::get<2>(p.param) ? "realtime" : "offline");
    });

// The mixer fixture's settings, by index.
enum : uint16_t { level, pan, on, range, reads, writes, refuse };
constexpr float mixer_id = 30;

// Real time on the stand-in: the units' own calls stand for the audio thread, run_rt_messages
// for the server's non-real-time thread, settings_*_inference for a unit's worker.
class RealTimeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Through another file, so that every test starts from a fresh load of the mixer.
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), "mixer_moved.ts"), nullptr);
        mixer = tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), "mixer.ts");
        ASSERT_NE(mixer, nullptr);
    }
    // A server delivers every message it accepted; so does the stand-in before it goes, or the
    // model would keep a request outstanding into the next test of the process.
    void TearDown() override { host.run_rt_messages(); }

    std::unique_ptr<tenz_test::TestUnit> set(uint16_t setting, float value, bool real_time = true) {
        return host.make_unit("TenzSet", { mixer_id, static_cast<float>(setting), value }, 0, 64, real_time);
    }
    std::unique_ptr<tenz_test::TestUnit> get(uint16_t setting, bool real_time = true) {
        return host.make_unit("TenzGet", { mixer_id, static_cast<float>(setting) }, 1, 64, real_time);
    }
    // What the model holds now, asked the way the non-real-time thread asks (by current index).
    float model(uint16_t setting) { return mixer->get_setting(setting, true); }
    float setter_calls() { return model(writes); }

    Host host;
    ModelDesc* mixer = nullptr;
};

TEST_F(RealTimeSettings, TenzSetLeavesItsValueAndTheNonRealTimeThreadAppliesTheLastOne) {
    const float calls = setter_calls();
    auto unit = set(level, 0.25f);
    unit->run();
    unit->run();
    // Nothing reached the model on the audio thread; one request waits, however many blocks.
    EXPECT_EQ(setter_calls(), calls);
    EXPECT_EQ(model(level), 0.5f);
    EXPECT_EQ(host.rt_messages.size(), 1u);
    EXPECT_EQ(host.run_rt_messages(), 1u);
    EXPECT_EQ(model(level), 0.25f);
    EXPECT_EQ(setter_calls(), calls + 1);

    // An unchanged value is not written again.
    for (int i = 0; i < 5; ++i)
        unit->run();
    EXPECT_TRUE(host.rt_messages.empty());

    // Of several values written before the request runs, the last is applied, once.
    for (float value : { 0.75f, 0.8f, 0.125f }) {
        unit->set_input(2, value);
        unit->run();
    }
    EXPECT_EQ(host.run_rt_messages(), 1u);
    EXPECT_EQ(model(level), 0.125f);
    EXPECT_EQ(setter_calls(), calls + 2);
    EXPECT_EQ(host.printed(), "");
}

TEST_F(RealTimeSettings, TenzGetShowsTheValueReadBackAfterEverySetterCall) {
    auto reader = get(level);
    // From the constructor on: the value read at the load.
    EXPECT_EQ(reader->output(0)[0], 0.5f);
    auto writer = set(level, 0.25f);
    reader->run();
    EXPECT_EQ(reader->output(0)[0], 0.5f);
    host.run_rt_messages();
    reader->run();
    EXPECT_EQ(reader->output(0)[0], 0.25f);

    // A getter with its own state is called off the audio thread only: once per request.
    auto counted = get(reads);
    const float first = counted->output(0)[0];
    for (int i = 0; i < 10; ++i)
        counted->run();
    EXPECT_EQ(counted->output(0)[0], first);
    host.run_rt_messages();
    counted->run();
    EXPECT_EQ(counted->output(0)[0], first + 1);
    EXPECT_EQ(host.printed(), "");
}

// The model's mutex held by another thread stands for an inference that takes the whole buffer.
TEST_F(RealTimeSettings, AudioThreadNeverWaitsForTheModel) {
    auto writer = set(level, 0.25f);
    auto reader = get(level);
    std::unique_lock<std::mutex> busy(mixer->backend.mutex);
    auto blocks = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100; ++i) {
            writer->set_input(2, static_cast<float>(i));
            writer->run();
            reader->run();
        }
    });
    const bool finished = blocks.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    busy.unlock();
    blocks.wait();
    EXPECT_TRUE(finished) << "a setting unit waited on the model's mutex";
    host.run_rt_messages();
    EXPECT_EQ(model(level), 99.0f);
}

TEST_F(RealTimeSettings, SetCommandIsOverwrittenByAPlayingTenzSetAtItsNextBlock) {
    auto writer = set(level, 0.25f);
    host.run_rt_messages();
    host.send_command("/tenz_set", tenz_test::OscArgs().i(30).i(level).s("0.9").bytes());
    EXPECT_EQ(model(level), 0.9f);
    writer->run();
    host.run_rt_messages();
    EXPECT_EQ(model(level), 0.25f);
}

TEST_F(RealTimeSettings, WorkerAppliesWritesBeforeItsInferenceAndReadsBackAfterIt) {
    auto reader = get(level);
    host.run_rt_messages();
    auto writer = set(level, 0.3f);
    mixer->settings_before_inference();
    EXPECT_EQ(model(level), 0.3f);
    // Written during the inference: the request finds it running and leaves the write to it,
    // instead of waiting for the model on the non-real-time thread.
    writer->set_input(2, 0.4f);
    writer->run();
    host.run_rt_messages();
    EXPECT_EQ(model(level), 0.3f);
    mixer->settings_after_inference();
    EXPECT_EQ(model(level), 0.4f);
    reader->run();
    EXPECT_EQ(reader->output(0)[0], 0.4f);
    EXPECT_TRUE(host.rt_messages.empty());
}

// A threaded unit with a buffer of one block starts an inference at every block and plays its
// result at the next: the value written ahead of it in block k is what block k+1 plays, with no
// help from the non-real-time thread.
TEST_F(RealTimeSettings, NextInferenceOfAThreadedUnitSeesTheValueWrittenBeforeIt) {
    // The stand-in does not keep real time: a boundary waits for the worker instead of dropping
    // the buffer, and the first buffer comes only once the worker has warmed the unit up.
    tenz_engine::engine().set_grace_ns(int64_t(20) * 1000000000);
    auto writer = set(level, 0.25f);
    auto unit = host.make_unit("TenzUGen", { mixer_id, 0, 64, 1.0f }, 1, 64, true);
    ASSERT_TRUE(unit->as<TenzUGen>()->ready) << host.printed();
    tenz_test::await_worker(*unit);
    for (float value : { 0.25f, 0.75f, -2.0f, 0.125f }) {
        writer->set_input(2, value);
        writer->run();
        unit->run();
        unit->run();
        EXPECT_EQ(unit->output(0)[0], value);
        EXPECT_EQ(unit->output(0)[63], value);
    }
    unit->destroy();
    tenz_engine::engine().set_grace_ns(0);
    EXPECT_EQ(host.printed(), "");
}

TEST_F(RealTimeSettings, FailuresArePrintedOnceAndNeverOnTheAudioThread) {
    // A fresh load of the knobs, whose failures nobody has printed yet.
    constexpr uint16_t fresh_knobs_id = 32;
    ASSERT_NE(tenz_test::load_unit_model(host, fresh_knobs_id, "mixer.ts"), nullptr);
    ModelDesc* knobs = tenz_test::load_unit_model(host, fresh_knobs_id, "knobs.ts");
    ASSERT_NE(knobs, nullptr);
    auto writer = set(refuse, 1.0f);
    auto reader = host.make_unit("TenzGet", { fresh_knobs_id, broken_setting }, 1, 64, true);
    std::string printed;
    for (float value : { 2.0f, 3.0f, 4.0f }) {
        writer->set_input(2, value);
        writer->run();
        reader->run();
        EXPECT_EQ(host.printed(), "");
        host.run_rt_messages();
        knobs->settings_before_inference();
        knobs->settings_after_inference();
        printed += host.take_printed();
    }
    EXPECT_EQ(reader->output(0)[0], 0.0f);
    EXPECT_EQ(printed,
              "TenzBackend: can't set attribute refuse: set_refuse returned 1, not 0 or True\nTenzBackend: can't get "
              "attribute broken: RuntimeError: broken getter\n");
}

TEST_F(RealTimeSettings, WriteThatCouldNotBePostedIsPostedAgain) {
    host.refuse_rt_messages = true;
    auto writer = set(level, 0.25f);
    EXPECT_TRUE(host.rt_messages.empty());
    host.refuse_rt_messages = false;
    writer->run();
    host.run_rt_messages();
    EXPECT_EQ(model(level), 0.25f);

    // Also when the synth ends before its next block.
    host.refuse_rt_messages = true;
    writer->set_input(2, 0.75f);
    writer->run();
    host.refuse_rt_messages = false;
    writer->destroy();
    host.run_rt_messages();
    EXPECT_EQ(model(level), 0.75f);
}

// Offline the units call the model at once; in real time through the store. Either way they
// follow their setting by name across reloads.
class SettingsAcrossReloads : public RealTimeSettings, public ::testing::WithParamInterface<bool> {
protected:
    void reload(const char* file) {
        ASSERT_NE(tenz_test::load_unit_model(host, static_cast<uint16_t>(mixer_id), file), nullptr);
    }
    void play(tenz_test::TestUnit& a, tenz_test::TestUnit& b) {
        a.run();
        b.run();
        host.run_rt_messages();
    }
    // The level writer, the pan reader and the pan writer play a block, the reader one more, and
    // the model and the reader show both writers' values.
    void play_all(tenz_test::TestUnit& level_writer, tenz_test::TestUnit& pan_reader, tenz_test::TestUnit& pan_writer) {
        play(level_writer, pan_reader);
        pan_writer.run();
        host.run_rt_messages();
        pan_reader.run();
        EXPECT_EQ(model(level), 0.25f);
        EXPECT_EQ(pan_reader.output(0)[0], 0.625f);
        EXPECT_EQ(host.printed(), "");
    }
};

TEST_P(SettingsAcrossReloads, UnitsFollowTheirSettingByNameAndGoQuietWhileItIsGone) {
    const bool real_time = GetParam();
    auto level_writer = set(level, 0.25f, real_time);
    auto pan_reader = get(pan, real_time);
    host.run_rt_messages();
    EXPECT_EQ(pan_reader->output(0)[0], 0.125f);

    // level moves from index 0 to 5, pan goes.
    reload("mixer_moved.ts");
    play(*level_writer, *pan_reader);
    EXPECT_EQ(mixer->get_setting(5, true), 0.25f);
    EXPECT_EQ(pan_reader->output(0)[0], 0.0f);
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: TenzGet: model 30 has no setting pan since its reload; outputs 0 "
              "until a reload brings it back\n");
    play(*level_writer, *pan_reader);
    EXPECT_EQ(host.printed(), "");

    // A setting that a reload takes away from a TenzSet.
    reload("mixer.ts");
    auto moved_writer = host.make_unit("TenzSet", { mixer_id, 1, 0.625f }, 0, 64, real_time);
    reload("mixer_moved.ts");
    moved_writer->run();
    host.run_rt_messages();
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: TenzSet: model 30 has no setting pan since its reload; quiet until "
              "a reload brings it back\n");

    // Back again: both play as before.
    reload("mixer.ts");
    play_all(*level_writer, *pan_reader, *moved_writer);

    // A copy of the same file (another path is a reload), lists unchanged: the lists in place
    // are kept (a reload every few seconds keeps no copy of them), the reader shows the new
    // module's value, and what the TenzSets write reaches the new module as after any reload.
    const std::vector<std::string>* lists = &mixer->settings();
    const std::string copy = testing::TempDir() + "tenz-mixer-again-" + std::to_string(::getpid()) + ".ts";
    std::filesystem::copy_file(tenz_test::unit_model("mixer.ts"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(model_registry.load(static_cast<uint16_t>(mixer_id), copy), mixer);
    host.take_printed();
    std::filesystem::remove(copy);
    EXPECT_EQ(&mixer->settings(), lists);
    pan_reader->run();
    EXPECT_EQ(pan_reader->output(0)[0], 0.125f);
    play_all(*level_writer, *pan_reader, *moved_writer);
}

INSTANTIATE_TEST_SUITE_P(Servers, SettingsAcrossReloads, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "RealTime" : "Offline"); });

struct ValueCase {
    uint16_t setting;
    tenz_test::OscArgs values;
    float read_back;
};

class SetCommandValues : public RealTimeSettings, public ::testing::WithParamInterface<ValueCase> { };

// Any number above 0 is true for a boolean setter; several values go to a setter with several
// parameters; a setter returning True has succeeded.
TEST_P(SetCommandValues, ReachTheSetterConverted) {
    const ValueCase& c = GetParam();
    tenz_test::OscArgs full = tenz_test::OscArgs().i(30).i(c.setting);
    full.append(c.values);
    host.send_command("/tenz_set", full.bytes());
    EXPECT_EQ(host.take_printed(), "");
    EXPECT_EQ(model(c.setting), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Values, SetCommandValues,
                         ::testing::Values(ValueCase { on, tenz_test::OscArgs().f(0.5f), 1.0f },
                                           ValueCase { on, tenz_test::OscArgs().s("0.0001"), 1.0f },
                                           ValueCase { on, tenz_test::OscArgs().s("0.999"), 1.0f },
                                           ValueCase { on, tenz_test::OscArgs().i(0), 0.0f },
                                           ValueCase { on, tenz_test::OscArgs().f(-0.5f), 0.0f },
                                           ValueCase { on, tenz_test::OscArgs().s("false"), 0.0f },
                                           ValueCase { range, tenz_test::OscArgs().f(0.25f).f(0.75f), 0.5f },
                                           ValueCase { range, tenz_test::OscArgs().s("-1").i(2), 3.0f },
                                           ValueCase { pan, tenz_test::OscArgs().d(0.375), 0.375f }),
                         [](const ::testing::TestParamInfo<ValueCase>& p) {
                             return tenz_test::param_name(p.index, p.param.setting, p.param.read_back);
                         });

TEST_F(RealTimeSettings, TenzSetGivesABooleanSetterTrueForAnyValueAboveZero) {
    for (bool real_time : { false, true }) {
        for (float value : { 0.5f, 0.0001f, 0.0f, 0.999f, -1.0f }) {
            auto unit = set(on, value, real_time);
            host.run_rt_messages();
            EXPECT_EQ(model(on), value > 0.0f ? 1.0f : 0.0f) << value << (real_time ? " in real time" : " offline");
        }
    }
}

} // namespace
