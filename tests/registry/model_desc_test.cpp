// A loaded description: which methods it keeps, and reading and writing settings by index.
#include "tests/backend/captured_log.hpp"
#include "tests/registry/registry_fixture.hpp"

using tenz_test::fixture_model;
using tenz_test::RegistryTest;

// Indices count the methods that were kept, not those the model declares, so encode is found at 1
// right after forward.
TEST_F(RegistryTest, MethodsWithoutFourUsableNumbersAreLeftOutAndLaterOnesMoveUp) {
    ModelDesc* desc = registry.load(0, fixture_model("skips.ts"));
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    ASSERT_EQ(desc->methods().size(), 2u);
    EXPECT_EQ(desc->get_method(0, true)->name, "forward");
    const MethodDesc* encode = desc->get_method(1, true);
    ASSERT_NE(encode, nullptr);
    EXPECT_EQ(encode->name, "encode");
    EXPECT_EQ(encode->inDim, 2);
    EXPECT_EQ(encode->inRatio, 8);
    EXPECT_EQ(encode->outDim, 3);
    EXPECT_EQ(encode->outRatio, 4);
    // Equals encode's inRatio of 8, the larger of its two ratios.
    EXPECT_EQ(desc->minBufferSize.load(), 8);
    // Indices are 16 bits: 65537 is 1.
    EXPECT_EQ(desc->get_method(static_cast<uint16_t>(65537), true), encode);
    // Lookups that succeed print nothing even with the warning flag set.
    EXPECT_EQ(host.take_printed(), "");

    // With two methods kept, 2 is the first index past the end; a false flag makes the miss
    // silent.
    EXPECT_EQ(desc->get_method(2, false), nullptr);
    EXPECT_EQ(host.take_printed(), "");
    EXPECT_EQ(desc->get_method(static_cast<uint16_t>(-1), true), nullptr);
    EXPECT_EQ(host.take_printed(), "TenzBackend: method 65535 not found\n");
}

TEST_F(RegistryTest, SettingReadsConvertEachKindOfValue) {
    ModelDesc* desc = registry.load(0, fixture_model("settings.ts"));
    ASSERT_NE(desc, nullptr);
    // Drops the messages of the load, so that the exact comparisons below see just what the reads
    // print.
    host.take_printed();
    // Failures of the model's getters and setters go to the failure log, which prints each kind once.
    CapturedLog failures(desc->backend);
    // The value expected from a read and the text it prints with warnings on. A failed read gives
    // 0.0, the same as a stored false at index 3, so the message is what tells them apart.
    struct Case {
        uint16_t index;
        float value;
        const char* message;
    };
    // A float has 24 significant bits, so 16777217 (2^24 + 1) lies halfway between 16777216 and
    // 16777218 and goes to the even one. Index 10 is a listed setting whose getter is missing,
    // while 13 is past the end of the list.
    const Case cases[] = {
        { 0, 0.25f, "" }, // double
        { 1, 3.0f, "" }, // integer
        { 2, 1.0f, "" }, // true
        { 3, 0.0f, "" }, // false
        { 4, 16777216.0f, "" }, // 16777217, to the nearest float
        { 5, 0.1f, "" }, // the double 0.1, rounded to float
        { 6, 0.75f, "" }, // first element of a list
        { 7, 0.0f, "TenzBackend: attribute 'label' has unsupported type.\n" },
        { 8, 0.0f, "TenzBackend: attribute 'shape' has unsupported type.\n" },
        { 9, 0.0f, "TenzBackend: can't get attribute empty: the getter returned no value\n" },
        { 10, 0.0f, "TenzBackend: can't get attribute missing: getter for attribute missing not found in model\n" },
        { 13, 0.0f, "TenzBackend: setting 13 not found\n" },
        { static_cast<uint16_t>(65536 + 1), 3.0f, "" },
    };
    // Thirteen settings make 0 to 12 the valid indices, which the case for index 13 relies on.
    ASSERT_EQ(desc->settings().size(), 13u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(desc->get_setting(c.index, true), c.value);
        // A message may come from the host's print or from the failure log; joining both also
        // catches an unexpected extra one in either.
        EXPECT_EQ(host.take_printed() + failures.take_first_lines(), c.message);
        EXPECT_EQ(desc->get_setting(c.index, false), c.value);
        EXPECT_EQ(host.take_printed() + failures.take_first_lines(), "");
    }
}

TEST_F(RegistryTest, SettingWritesHandOverTheValueAsOneText) {
    ModelDesc* desc = registry.load(0, fixture_model("settings.ts"));
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    // Failures of the model's getters and setters go to the failure log, which prints each kind once.
    CapturedLog failures(desc->backend);
    // Positions in the settings list of settings.ts. label holds text, which can't be read as a
    // float, so label_size serves to check what was written to it.
    const uint16_t count = 1, level = 0, label = 7, label_size = 11, refuse = 12;

    EXPECT_TRUE(desc->set_setting(count, "7", true));
    EXPECT_EQ(desc->get_setting(count, true), 7.0f);
    // Not split at blanks or commas: the model's one text parameter gets all of it.
    EXPECT_TRUE(desc->set_setting(label, "a b, c", true));
    // "a b, c" has six characters, counting both blanks and the comma; a split or trimmed text
    // would give a smaller number.
    EXPECT_EQ(desc->get_setting(label_size, true), 6.0f);
    EXPECT_EQ(host.take_printed(), "");

    struct Case {
        uint16_t index;
        const char* message;
    };
    // Four different ways to fail: the setter's own return value, no setter at all, text that
    // doesn't parse as a number, and an index past the end.
    const Case refused[] = {
        { refuse, "TenzBackend: can't set attribute refuse: set_refuse returned 1, not 0 or True\n" },
        { level, "TenzBackend: can't set attribute level: setter for attribute level not found in model\n" },
        { count, "TenzBackend: can't set attribute count: \"many\" is not a number\n" },
        { 13, "TenzBackend: setting 13 not found\n" },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.index);
        // Only count gets text that isn't a number; the others get a plain "1", so their refusal
        // can't be blamed on the value.
        const std::string value = c.index == count ? "many" : "1";
        EXPECT_FALSE(desc->set_setting(c.index, value, true));
        EXPECT_EQ(host.take_printed() + failures.take_first_lines(), c.message);
        EXPECT_FALSE(desc->set_setting(c.index, value, false));
        EXPECT_EQ(host.take_printed() + failures.take_first_lines(), "");
    }
    // The refused "many" must leave the 7 written at the start in place.
    EXPECT_EQ(desc->get_setting(count, true), 7.0f);
}

TEST_F(RegistryTest, ModelWithoutSettingsOrMethodsFindsNone) {
    ModelDesc* desc = registry.load(0, fixture_model("bare.ts"));
    ASSERT_NE(desc, nullptr);
    host.take_printed();
    EXPECT_EQ(desc->settings().size(), 0u);
    EXPECT_EQ(desc->methods().size(), 0u);
    // Without methods to take a ratio from, the size is 1 and not 0.
    EXPECT_EQ(desc->minBufferSize.load(), 1);
    // Each miss returns a neutral value (0, false, empty text, null) and prints one line. The
    // output is collected once at the end, so it also fixes the order: three setting messages,
    // then the method's.
    EXPECT_EQ(desc->get_setting(0, true), 0.0f);
    EXPECT_FALSE(desc->set_setting(0, "1", true));
    EXPECT_EQ(desc->setting_name(0, true), "");
    EXPECT_EQ(desc->get_method(0, true), nullptr);
    EXPECT_EQ(host.take_printed(),
              "TenzBackend: setting 0 not found\nTenzBackend: setting 0 not found\n"
              "TenzBackend: setting 0 not found\nTenzBackend: method 0 not found\n");
}
