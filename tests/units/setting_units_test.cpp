// TenzSet and TenzGet through the server stand-in: the exact text TenzSet hands to the setter,
// the values TenzGet reads, and the failures printed once or every block.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "tests/backend/captured_log.hpp"
#include "tests/units/unit_fixture.hpp"
#include "units/setting_units.hpp"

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

TEST_P(TenzSetText, HandsTheSetterTheValueAsFixedPointText) {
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

INSTANTIATE_TEST_SUITE_P(TenzSet, TenzSetText,
                         ::testing::Values(TextCase { 0.25f, "0.250000" }, TextCase { 0.5f, "0.500000" },
                                           TextCase { -3.0f, "-3.000000" }, TextCase { 1e-7f, "0.000000" },
                                           TextCase { FLT_MAX, "340282346638528859811704183484516925440.000000" },
                                           TextCase { -FLT_MAX, "-340282346638528859811704183484516925440.000000" },
                                           TextCase { std::numeric_limits<float>::infinity(), "inf" },
                                           TextCase { -std::numeric_limits<float>::infinity(), "-inf" },
                                           TextCase { std::numeric_limits<float>::quiet_NaN(), "nan" }));

TEST_F(SettingUnitTest, TenzSetFollowsItsValueInput) {
    auto unit = host.make_unit("TenzSet", { knobs_id, value_setting, 0.25f }, 0);
    ASSERT_TRUE(knobs->set_setting(expected_setting, "0.750000", true));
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
                                           GetCase { -1.5f, count_setting, 3.0f })); // -1 is id 65535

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
    EXPECT_EQ(failures.take(), "TenzBackend: can't set attribute refuse: set_refuse returned 1, not 0\n"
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

} // namespace
