// Changing a setting through the model's setter: argument conversion and every failure.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"
#include "tests/host/param_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace {

// A fresh backend holding the model, loaded quietly.
std::unique_ptr<Backend> load_quietly(const std::string& path) {
    std::unique_ptr<Backend> backend;
    int result = -1;
    Printed printed = capture_output([&] {
        backend = std::make_unique<Backend>();
        result = load_file(*backend, path);
    });
    EXPECT_EQ(result, 0) << printed.err;
    return backend;
}

int64_t setter_calls(Backend& backend) { return backend.module->attr("calls").toInt(); }

struct ConversionCase {
    const char* setting;
    const char* text;
    c10::IValue expected;
    const char* refusal = nullptr; // the std::string thrown instead, naming the text
};

ConversionCase refused(const char* setting, const char* text, const char* refusal) {
    return { setting, text, c10::IValue(), refusal };
}

bool same_value(const c10::IValue& got, const c10::IValue& expected) {
    if (expected.isBool())
        return got.isBool() && got.toBool() == expected.toBool();
    if (expected.isInt())
        return got.isInt() && got.toInt() == expected.toInt();
    if (expected.isDouble())
        return got.isDouble() && got.toDouble() == expected.toDouble();
    return got.isString() && got.toStringRef() == expected.toStringRef();
}

// typed_setters: one setter per parameter type (set_flag(flag: bool), set_count(count: int),
// set_level(level: float), set_label(label: str)); each keeps what it received in got_<name> and
// counts its calls in calls.
class ArgumentConversion : public testing::TestWithParam<ConversionCase> { };

TEST_P(ArgumentConversion, GivesTheSetterTheValueAsWrittenOrRefusesIt) {
    const ConversionCase& c = GetParam();
    std::unique_ptr<Backend> backend = load_quietly(backend_model("typed_setters"));
    if (!c.refusal) {
        EXPECT_NO_THROW(backend->set_attribute(c.setting, { c.text }));
        EXPECT_EQ(setter_calls(*backend), 1);
        EXPECT_TRUE(same_value(backend->module->attr(std::string("got_") + c.setting), c.expected))
            << backend->module->attr(std::string("got_") + c.setting);
        return;
    }
    std::string thrown;
    try {
        backend->set_attribute(c.setting, { c.text });
    } catch (const std::string& text) {
        thrown = text;
    }
    EXPECT_EQ(thrown, c.refusal);
    EXPECT_EQ(setter_calls(*backend), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ArgumentConversion,
    testing::Values(
        ConversionCase { "flag", "1", true }, ConversionCase { "flag", "0", false },
        ConversionCase { "flag", "-3", false }, ConversionCase { "flag", "2.5", true },
        ConversionCase { "flag", "1.000000", true }, ConversionCase { "flag", "0.500000", true },
        ConversionCase { "flag", "0.0001", true }, ConversionCase { "flag", "1e-3 ", true },
        ConversionCase { "flag", "-0.5", false }, refused("flag", "nan", "\"nan\" is not a finite number"),
        refused("flag", "inf", "\"inf\" is not a finite number"), ConversionCase { "flag", "2x", false },
        ConversionCase { "flag", "TRUE", true }, ConversionCase { "flag", "False", false },
        ConversionCase { "flag", " true", true }, ConversionCase { "flag", "yes", false },
        ConversionCase { "flag", "", false }, ConversionCase { "flag", "99999999999", true },
        ConversionCase { "count", "3.000000", int64_t(3) }, ConversionCase { "count", " -17", int64_t(-17) },
        ConversionCase { "count", "7 ", int64_t(7) },
        // A TorchScript int has 64 bits: the whole of it reaches the setter.
        ConversionCase { "count", "99999999999", int64_t(99999999999) },
        refused("count", "7.9", "\"7.9\" is not a whole number"),
        refused("count", "42abc", "\"42abc\" is not a number"), refused("count", "abc", "\"abc\" is not a number"),
        refused("count", "nan", "\"nan\" is not a finite number"),
        refused("count", "99999999999999999999", "\"99999999999999999999\" is out of range for a whole number"),
        refused("count", "1e19", "\"1e19\" is out of range for a whole number"),
        // A float setting takes a double: the text's own number, not a float's neighbour.
        ConversionCase { "level", "0.1", 0.1 }, ConversionCase { "level", "0.123456789", 0.123456789 },
        ConversionCase { "level", "-2.5e3", -2500.0 }, ConversionCase { "level", "1e40", 1e40 },
        ConversionCase { "level", "1e-7", 1e-7 }, refused("level", "loud", "\"loud\" is not a number"),
        refused("level", "0.5x", "\"0.5x\" is not a number"), refused("level", "nan", "\"nan\" is not a finite number"),
        refused("level", "-inf", "\"-inf\" is not a finite number"),
        refused("level", "1e999", "\"1e999\" is not a finite number"),
        ConversionCase { "label", "hello", std::string("hello") },
        ConversionCase { "label", "nan", std::string("nan") }, ConversionCase { "label", "8bit", std::string("8bit") },
        ConversionCase { "label", "0.5 with blanks", std::string("0.5 with blanks") }),
    [](const ::testing::TestParamInfo<ConversionCase>& p) {
        return tenz_test::param_name(p.index, p.param.setting, p.param.text);
    });

struct FailureCase {
    const char* setting;
    std::vector<std::string> args;
    const char* text; // the std::string thrown, or nullptr for the tensor library's own error
    int64_t calls; // how often the setter ran
};

// failing_setters: one setting per way of failing, each setter counting its calls in calls.
// missing has "_params" but no setter, noparams a setter but no "_params", notensor the number 2
// for them, scalar the tensor 2 of no dimension; badtype lists type id 7, badlater [2, 9]; pair
// takes (float, int); fails, failsneg and wide return 1, -1 and 4294967296, notint 0.0, truthy
// True, falsy False; raises fails an assertion.
class SetterFailure : public testing::TestWithParam<FailureCase> { };

TEST_P(SetterFailure, ThrowsItsTextAndPrintsNothing) {
    const FailureCase& c = GetParam();
    std::unique_ptr<Backend> backend = load_quietly(backend_model("failing_setters"));
    std::string thrown_text;
    bool library_error = false;
    Printed printed = capture_output([&] {
        try {
            backend->set_attribute(c.setting, c.args);
        } catch (const std::string& text) {
            thrown_text = text;
        } catch (const std::exception&) {
            library_error = true;
        } catch (...) {
        }
    });
    if (c.text)
        EXPECT_EQ(thrown_text, c.text);
    else
        EXPECT_TRUE(library_error);
    EXPECT_EQ(setter_calls(*backend), c.calls);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SetterFailure,
    testing::Values(FailureCase { "missing", { "1" }, "setter for attribute missing not found in model", 0 },
                    FailureCase { "noparams", { "1" }, "parameters to set attribute noparams not found in model", 0 },
                    FailureCase { "notensor", { "1" }, "parameters to set attribute notensor not found in model", 0 },
                    FailureCase { "scalar", { "1" }, nullptr, 0 },
                    FailureCase { "badtype", { "1" }, "bad type id : 7at index 0", 0 },
                    FailureCase { "badlater", { "1", "2" }, "bad type id : 9at index 1", 0 },
                    FailureCase { "pair", { "0.5" }, "setter for attribute pair takes 2 arguments, got 1", 0 },
                    FailureCase { "pair", {}, "setter for attribute pair takes 2 arguments, got 0", 0 },
                    FailureCase {
                        "pair", { "0.5", "1", "2" }, "setter for attribute pair takes 2 arguments, got 3", 0 },
                    FailureCase { "fails", { "1" }, "set_fails returned 1, not 0 or True", 1 },
                    FailureCase { "fails", { "1", "2" }, "setter for attribute fails takes 1 argument, got 2", 0 },
                    FailureCase { "failsneg", { "1" }, "set_failsneg returned -1, not 0 or True", 1 },
                    // Only a status of exactly 0 is success, at the full 64-bit width.
                    FailureCase { "wide", { "1" }, "set_wide returned 4294967296, not 0 or True", 1 },
                    FailureCase { "falsy", { "1" }, "set_falsy returned False, not 0 or True", 1 },
                    // The model's own error goes on, so that its reason can be shown.
                    FailureCase { "raises", { "1" }, nullptr, 1 },
                    FailureCase { "notint", { "1" }, "set_notint returned 0., not 0 or True", 1 }),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return tenz_test::param_name(p.index, p.param.setting); });

TEST(SetAttribute, SetterReturningTrueSucceeds) {
    std::unique_ptr<Backend> backend = load_quietly(backend_model("failing_setters"));
    EXPECT_NO_THROW(backend->set_attribute("truthy", { "1" }));
    EXPECT_EQ(setter_calls(*backend), 1);
}

TEST(SetAttribute, SetterWithoutParametersIsCalledWithNoArguments) {
    // reset_params is an empty tensor; set_reset takes nothing and counts its calls.
    std::unique_ptr<Backend> backend = load_quietly(backend_model("reset_setter"));
    EXPECT_NO_THROW(backend->set_attribute("reset", {}));
    EXPECT_NO_THROW(backend->set_attribute("reset", { "ignored" }));
    EXPECT_EQ(setter_calls(*backend), 2);
}

TEST(SetAttribute, ArgumentsReachTheSetterInParameterOrder) {
    // set_pair(level: float, count: int) keeps them in got_level and got_count.
    std::unique_ptr<Backend> backend = load_quietly(backend_model("pair_setter"));
    backend->set_attribute("pair", { "0.5", "7" });
    EXPECT_EQ(backend->module->attr("got_level").toDouble(), 0.5);
    EXPECT_EQ(backend->module->attr("got_count").toInt(), 7);
}

TEST(SetAttribute, SetterMayUpdateATensorThatTheModelPlays) {
    // tensor_level: set_level fills the tensor level in place, forward scales by it and adds 1 to
    // the tensor calls in place (a run whose in-place update failed would leave its output as it
    // was). Each setting must reach the voice's next buffer, whichever ran last.
    std::unique_ptr<Backend> backend = load_quietly(backend_model("tensor_level"));
    OneBuffer buffer(*backend, "forward", 4, MethodShape { 1, 1, 1, 1 });
    buffer.in = { 1, 2, 3, 4 };
    for (float level : { 0.5f, 0.25f }) {
        ASSERT_NO_THROW(backend->set_attribute("level", { std::to_string(level) }));
        const std::vector<AttributeValue> read = backend->read_attribute("level");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].real, level);
        std::fill(buffer.out.begin(), buffer.out.end(), OneBuffer::untouched);
        Printed printed = capture_output([&] { EXPECT_EQ(buffer.run(), MethodRunner::Result::ran); });
        EXPECT_EQ(printed.err, "");
        EXPECT_EQ(buffer.out, (std::vector<float> { level, 2 * level, 3 * level, 4 * level }));
        const std::vector<AttributeValue> played = buffer.runner->read_attribute("level");
        ASSERT_EQ(played.size(), 1u);
        EXPECT_EQ(played[0].real, level);
    }
}

TEST(SetAttribute, UnloadedBackendHasNoSetter) {
    std::unique_ptr<Backend> backend;
    capture_output([&] { backend = std::make_unique<Backend>(); });
    try {
        backend->set_attribute("gain", { "1" });
        ADD_FAILURE() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "setter for attribute gain not found in model");
    }
}

} // namespace
