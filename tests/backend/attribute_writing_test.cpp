// Changing a setting through the model's setter: argument conversion and every failure.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/fixture_models.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// One setter per parameter type; each records what it received and counts its calls.
ModelSource typed_setters() {
    ModelSource source;
    source.attribute("calls", int64_t(0))
        .attribute("got_flag", false)
        .attribute("got_count", int64_t(0))
        .attribute("got_level", 0.0)
        .attribute("got_label", std::string())
        .attribute("flag_params", params({ 0 }))
        .attribute("count_params", params({ 1 }))
        .attribute("level_params", params({ 2 }))
        .attribute("label_params", params({ 3 }))
        .method("def forward(self, x):\n    return x\n");
    for (std::string setting : { "flag: bool", "count: int", "level: float", "label: str" }) {
        const std::string name = setting.substr(0, setting.find(':'));
        source.method("def set_" + name + "(self, " + setting + ") -> int:\n" + "    self.got_" + name + " = " + name
                      + "\n    self.calls += 1\n    return 0\n");
    }
    return source;
}

// A fresh backend holding the model, loaded quietly.
std::unique_ptr<Backend> load_quietly(const std::string& path) {
    std::unique_ptr<Backend> backend;
    int result = -1;
    Printed printed = capture_output([&] {
        backend = std::make_unique<Backend>();
        result = backend->load_module(path);
    });
    EXPECT_EQ(result, 0) << printed.err;
    return backend;
}

int64_t setter_calls(Backend& backend) { return backend.module->attr("calls").toInt(); }

enum class Outcome { Value, InvalidArgument, OutOfRange };

struct ConversionCase {
    const char* setting;
    const char* text;
    c10::IValue expected;
    Outcome outcome = Outcome::Value;
};

bool same_value(const c10::IValue& got, const c10::IValue& expected) {
    if (expected.isBool())
        return got.isBool() && got.toBool() == expected.toBool();
    if (expected.isInt())
        return got.isInt() && got.toInt() == expected.toInt();
    if (expected.isDouble())
        return got.isDouble() && got.toDouble() == expected.toDouble();
    return got.isString() && got.toStringRef() == expected.toStringRef();
}

class ArgumentConversion : public testing::TestWithParam<ConversionCase> {
protected:
    static void SetUpTestSuite() {
        folder = new ModelFolder;
        path = typed_setters().save(*folder, "setters.pt");
    }
    static void TearDownTestSuite() { delete folder; }

    static ModelFolder* folder;
    static std::string path;
};

ModelFolder* ArgumentConversion::folder = nullptr;
std::string ArgumentConversion::path;

TEST_P(ArgumentConversion, GivesTheSetterTheConvertedValue) {
    const ConversionCase& c = GetParam();
    std::unique_ptr<Backend> backend = load_quietly(path);
    switch (c.outcome) {
    case Outcome::Value:
        EXPECT_NO_THROW(backend->set_attribute(c.setting, { c.text }));
        EXPECT_EQ(setter_calls(*backend), 1);
        EXPECT_TRUE(same_value(backend->module->attr(std::string("got_") + c.setting), c.expected))
            << backend->module->attr(std::string("got_") + c.setting);
        break;
    case Outcome::InvalidArgument:
        EXPECT_THROW(backend->set_attribute(c.setting, { c.text }), std::invalid_argument);
        EXPECT_EQ(setter_calls(*backend), 0);
        break;
    case Outcome::OutOfRange:
        EXPECT_THROW(backend->set_attribute(c.setting, { c.text }), std::out_of_range);
        EXPECT_EQ(setter_calls(*backend), 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ArgumentConversion,
    testing::Values(ConversionCase { "flag", "1", true }, ConversionCase { "flag", "0", false },
                    ConversionCase { "flag", "-3", false }, ConversionCase { "flag", "2.5", true },
                    ConversionCase { "flag", "1.000000", true }, ConversionCase { "flag", "0.500000", true },
                    ConversionCase { "flag", "0.0001", true }, ConversionCase { "flag", "1e-3 ", true },
                    ConversionCase { "flag", "-0.5", false }, ConversionCase { "flag", "nan", false },
                    ConversionCase { "flag", "2x", false }, ConversionCase { "flag", "TRUE", true },
                    ConversionCase { "flag", "False", false }, ConversionCase { "flag", " true", true },
                    ConversionCase { "flag", "yes", false }, ConversionCase { "flag", "", false },
                    ConversionCase { "flag", "99999999999", true }, ConversionCase { "count", "3.000000", int64_t(3) },
                    ConversionCase { "count", "42abc", int64_t(42) }, ConversionCase { "count", " -17", int64_t(-17) },
                    ConversionCase { "count", "abc", int64_t(0), Outcome::InvalidArgument },
                    ConversionCase { "count", "99999999999", int64_t(0), Outcome::OutOfRange },
                    // The double nearest to the float 0.1, not to 0.1 itself.
                    ConversionCase { "level", "0.1", static_cast<double>(0.1f) },
                    ConversionCase { "level", "-2.5e3", -2500.0 },
                    ConversionCase { "level", "loud", 0.0, Outcome::InvalidArgument },
                    ConversionCase { "level", "1e40", 0.0, Outcome::OutOfRange },
                    ConversionCase { "label", "hello", std::string("hello") },
                    ConversionCase { "label", "0.5 with blanks", std::string("0.5 with blanks") }));

struct FailureCase {
    const char* setting;
    std::vector<std::string> args;
    const char* text; // the std::string thrown, or nullptr for the tensor library's own error
    int64_t calls; // how often the setter ran
};

// One setting per way of failing; every setter counts its calls.
ModelSource failing_setters() {
    auto setter = [](const std::string& name, const std::string& params_list, const std::string& result,
                     const std::string& result_type = "int") {
        return "def set_" + name + "(self, " + params_list + ") -> " + result_type + ":\n    self.calls += 1\n"
            + "    return " + result + "\n";
    };
    ModelSource source;
    source.attribute("calls", int64_t(0))
        .attribute("missing_params", params({ 2 }))
        .attribute("notensor_params", int64_t(2))
        .attribute("badtype_params", params({ 7 }))
        .attribute("badlater_params", params({ 2, 9 }))
        .attribute("fails_params", params({ 2 }))
        .attribute("failsneg_params", params({ 2 }))
        .attribute("wide_params", params({ 2 }))
        .attribute("raises_params", params({ 2 }))
        .attribute("notint_params", params({ 2 }))
        .attribute("pair_params", params({ 2, 1 }))
        .attribute("truthy_params", params({ 2 }))
        .attribute("falsy_params", params({ 2 }))
        .attribute("scalar_params", torch::tensor(int64_t(2)))
        .method("def forward(self, x):\n    return x\n")
        .method(setter("noparams", "v: float", "0"))
        .method(setter("notensor", "v: float", "0"))
        .method(setter("badtype", "v: float", "0"))
        .method(setter("badlater", "v: float, w: float", "0"))
        .method(setter("fails", "v: float", "1"))
        .method(setter("failsneg", "v: float", "-1"))
        .method(setter("wide", "v: float", "4294967296"))
        .method(setter("notint", "v: float", "0.0", "float"))
        .method(setter("pair", "v: float, w: int", "0"))
        .method(setter("scalar", "v: float", "0"))
        .method(setter("truthy", "v: float", "True", "bool"))
        .method(setter("falsy", "v: float", "False", "bool"))
        .method("def set_raises(self, v: float) -> int:\n    self.calls += 1\n    assert False, 'refused'\n"
                "    return 0\n");
    return source;
}

class SetterFailure : public testing::TestWithParam<FailureCase> {
protected:
    static void SetUpTestSuite() {
        folder = new ModelFolder;
        path = failing_setters().save(*folder, "failing.pt");
    }
    static void TearDownTestSuite() { delete folder; }

    static ModelFolder* folder;
    static std::string path;
};

ModelFolder* SetterFailure::folder = nullptr;
std::string SetterFailure::path;

TEST_P(SetterFailure, ThrowsItsTextAndPrintsNothing) {
    const FailureCase& c = GetParam();
    std::unique_ptr<Backend> backend = load_quietly(path);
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
                    FailureCase { "fails", { "1" }, "set_fails returned 1, not 0 or True", 1 },
                    FailureCase { "failsneg", { "1" }, "set_failsneg returned -1, not 0 or True", 1 },
                    // Only a status of exactly 0 is success, at the full 64-bit width.
                    FailureCase { "wide", { "1" }, "set_wide returned 4294967296, not 0 or True", 1 },
                    FailureCase { "falsy", { "1" }, "set_falsy returned False, not 0 or True", 1 },
                    // The model's own error goes on, so that its reason can be shown.
                    FailureCase { "raises", { "1" }, nullptr, 1 },
                    FailureCase { "notint", { "1" }, "set_notint returned 0., not 0 or True", 1 }));

TEST(SetAttribute, SetterReturningTrueSucceeds) {
    ModelFolder folder;
    std::unique_ptr<Backend> backend = load_quietly(failing_setters().save(folder, "truthy.pt"));
    EXPECT_NO_THROW(backend->set_attribute("truthy", { "1" }));
    EXPECT_EQ(setter_calls(*backend), 1);
}

TEST(SetAttribute, SetterWithoutParametersIsCalledWithNoArguments) {
    ModelFolder folder;
    std::unique_ptr<Backend> backend
        = load_quietly(ModelSource()
                           .attribute("calls", int64_t(0))
                           .attribute("reset_params", torch::empty({ 0 }, torch::kLong))
                           .method("def forward(self, x):\n    return x\n")
                           .method("def set_reset(self) -> int:\n    self.calls += 1\n    return 0\n")
                           .save(folder, "reset.pt"));
    EXPECT_NO_THROW(backend->set_attribute("reset", {}));
    EXPECT_NO_THROW(backend->set_attribute("reset", { "ignored" }));
    EXPECT_EQ(setter_calls(*backend), 2);
}

TEST(SetAttribute, ArgumentsReachTheSetterInParameterOrder) {
    ModelFolder folder;
    std::unique_ptr<Backend> backend
        = load_quietly(ModelSource()
                           .attribute("got_level", 0.0)
                           .attribute("got_count", int64_t(0))
                           .attribute("pair_params", params({ 2, 1 }))
                           .method("def forward(self, x):\n    return x\n")
                           .method("def set_pair(self, level: float, count: int) -> int:\n    self.got_level = level\n"
                                   "    self.got_count = count\n    return 0\n")
                           .save(folder, "pair.pt"));
    backend->set_attribute("pair", { "0.5", "7" });
    EXPECT_EQ(backend->module->attr("got_level").toDouble(), 0.5);
    EXPECT_EQ(backend->module->attr("got_count").toInt(), 7);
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
