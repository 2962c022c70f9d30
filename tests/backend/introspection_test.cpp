// What a model says about itself: processing methods, their parameters, settings and getters.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

// Loads a model of the set into a fresh backend, quietly; the test fails when the load does.
class LoadedModel {
public:
    explicit LoadedModel(const std::string& name) : path(backend_model(name)) {
        int result = -1;
        Printed printed = capture_output([&] {
            backend = std::make_unique<Backend>();
            result = load_file(*backend, path);
        });
        EXPECT_EQ(result, 0) << printed.err;
    }

    std::string path;
    std::unique_ptr<Backend> backend;
};

// forward and encode are processing methods by their "_params", mix is not; each model lists
// them in its own way.
struct ListCase {
    const char* label; // the model is methods_<label>
    Names expected;
};

class MethodList : public testing::TestWithParam<ListCase> { };

TEST_P(MethodList, ComesFromGetMethodsOrTheParamsAttributes) {
    LoadedModel model(std::string("methods_") + GetParam().label);
    EXPECT_EQ(model.backend->method_names, GetParam().expected);
    EXPECT_EQ(model.backend->list_methods(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Listers, MethodList,
                         testing::Values(ListCase { "absent", { "forward", "encode" } }, ListCase { "empty", {} },
                                         // A text where a list belongs.
                                         ListCase { "text", { "forward", "encode" } },
                                         // Listed names are taken as they are, "_params" or not.
                                         ListCase { "named", { "mix", "forward" } },
                                         // A list that breaks off is not merged with the fallback.
                                         ListCase { "mixed", { "forward", "encode" } },
                                         ListCase { "raises", { "forward", "encode" } }),
                         [](const testing::TestParamInfo<ListCase>& param_info) { return param_info.param.label; });

// forward_params of every shape, listed; the model is params_<label>.
struct ParamsCase {
    const char* label;
    std::vector<int> expected;
};

class MethodParams : public testing::TestWithParam<ParamsCase> { };

TEST_P(MethodParams, AreFourUsableIntegersOrNone) {
    LoadedModel model(std::string("params_") + GetParam().label);
    EXPECT_EQ(model.backend->method_params("forward"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Attributes, MethodParams,
                         testing::Values(ParamsCase { "four", { 1, 64, 1, 64 } }, // [1, 64, 1, 64]
                                         ParamsCase { "five", { 2, 4, 3, 8 } }, // [2, 4, 3, 8, 9]
                                         ParamsCase { "two", {} }, // [1, 64]
                                         ParamsCase { "four_by_two", {} }, // ones of shape [4, 2]
                                         ParamsCase { "scalar", {} }, // the tensor 4
                                         ParamsCase { "not_a_tensor", {} }, // the integer 4
                                         // A negative channel count: what the load's check calls
                                         // left out is left out of the registry too. (A ratio
                                         // below 1 refuses the load; tests/backend/loading_test.)
                                         ParamsCase { "negative", {} }), // [1, 1, -1, 1]
                         [](const testing::TestParamInfo<ParamsCase>& param_info) { return param_info.param.label; });

TEST(MethodParams, AreEmptyForAMethodThatIsNotListed) {
    // mix has mix_params but only forward is listed.
    LoadedModel model("unlisted_mix");
    EXPECT_EQ(model.backend->method_params("forward"), (std::vector<int> { 1, 1, 1, 1 }));
    EXPECT_EQ(model.backend->method_params("mix"), std::vector<int> {});
    EXPECT_EQ(model.backend->method_params("Forward"), std::vector<int> {});
}

TEST(LargestRatio, IsTheLargestUsableRatioAndAtLeastOne) {
    struct Case {
        const char* model;
        int expected;
    };
    const Case cases[] = {
        { "ratios_out_128", 128 }, // m0 [1, 64, 1, 64], m1 [2, 16, 2, 128]
        { "ratios_in_256", 256 }, // m0 [1, 256, 1, 2], m1 [2, 16, 2, 128]
        { "ratios_unusable", 64 }, // m0 [1, 64, 1, 64], m1 [1, 4096]
        { "ratios_none", 1 }, // no methods listed
    };
    for (const Case& c : cases) {
        LoadedModel model(c.model);
        EXPECT_EQ(model.backend->largest_ratio(), c.expected) << c.model;
    }
}

TEST(SettingList, ComesFromGetAttributesOrTheParamsAttributes) {
    // gain is a setting by its "_params"; bias is not; the pair depth and depth_params of the
    // submodule inner is not visible from the top. Each model lists them in its own way.
    struct Case {
        const char* model;
        Names expected;
    };
    const Case cases[] = {
        { "settings_absent", { "gain" } },
        { "settings_named", { "bias", "depth" } },
        { "settings_empty", {} },
        // A number where a list belongs.
        { "settings_number", { "gain" } },
        // A gain without "_params".
        { "plain_gain", {} },
    };
    for (const Case& c : cases) {
        LoadedModel model(c.model);
        EXPECT_EQ(model.backend->list_attributes(), c.expected) << c.model;
    }
}

// One getter of gain per kind of value; the model is getter_<label>.
struct ReadCase {
    const char* label;
    std::vector<AttributeValue::Kind> kinds;
    std::vector<double> values; // the integer, boolean or real value of each element
};

class ReadAttribute : public testing::TestWithParam<ReadCase> { };

double value_of(const AttributeValue& value) {
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
        return static_cast<double>(value.integer);
    case AttributeValue::Kind::Boolean:
        return value.boolean ? 1.0 : 0.0;
    case AttributeValue::Kind::Double:
        return value.real;
    case AttributeValue::Kind::Other:
        break;
    }
    return -1.0;
}

TEST_P(ReadAttribute, ListsTheGetterResult) {
    LoadedModel model(std::string("getter_") + GetParam().label);
    std::vector<AttributeValue> read = model.backend->read_attribute("gain");
    ASSERT_EQ(read.size(), GetParam().kinds.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].kind, GetParam().kinds[i]) << i;
        EXPECT_EQ(value_of(read[i]), GetParam().values[i]) << i;
    }
}

using Kind = AttributeValue::Kind;
INSTANTIATE_TEST_SUITE_P(
    Getters, ReadAttribute,
    testing::Values(ReadCase { "integer", { Kind::Integer }, { 3 } }, ReadCase { "boolean", { Kind::Boolean }, { 1 } },
                    ReadCase { "list", { Kind::Double, Kind::Double }, { 0.5, 1.0 } }, // [0.5, 1.0]
                    ReadCase {
                        "tuple", { Kind::Double, Kind::Boolean, Kind::Integer }, { 0.25, 0, 7 } }, // (0.25, False, 7)
                    ReadCase { "text", { Kind::Other }, { -1 } }, ReadCase { "tensor", { Kind::Other }, { -1 } },
                    ReadCase { "empty_list", {}, {} }),
    [](const testing::TestParamInfo<ReadCase>& param_info) { return param_info.param.label; });

TEST(ReadAttribute, MissingGetterThrowsItsText) {
    LoadedModel model("nomethods");
    try {
        model.backend->read_attribute("gain");
        ADD_FAILURE() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "getter for attribute gain not found in model");
    }
}

TEST(ReadAttribute, GetterErrorLeavesAsTheLibraryError) {
    LoadedModel model("getter_broken");
    try {
        model.backend->read_attribute("gain");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("broken getter"), std::string::npos) << e.what();
    }
}

} // namespace
