// What a model says about itself: processing methods, their parameters, settings and getters.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/fixture_models.hpp"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

// Loads `source` into a fresh backend, quietly; the test fails when the load does.
class LoadedModel {
public:
    explicit LoadedModel(const ModelSource& source) {
        path = source.save(folder, "model.pt");
        int result = -1;
        Printed printed = capture_output([&] {
            backend = std::make_unique<Backend>();
            result = backend->load_module(path);
        });
        EXPECT_EQ(result, 0) << printed.err;
    }

    ModelFolder folder;
    std::string path;
    std::unique_ptr<Backend> backend;
};

struct ListCase {
    const char* label;
    const char* lister; // source of the listing method, or nullptr for none
    Names expected;
};

// forward and encode are processing methods by their "_params"; mix is not.
ModelSource three_methods(const char* lister) {
    ModelSource source;
    source.attribute("forward_params", params({ 1, 1, 1, 1 }))
        .attribute("encode_params", params({ 1, 2, 1, 2 }))
        .method("def forward(self, x):\n    return x\n")
        .method("def encode(self, x):\n    return x\n")
        .method("def mix(self, x):\n    return x\n");
    if (lister)
        source.method(lister);
    return source;
}

class MethodList : public testing::TestWithParam<ListCase> { };

TEST_P(MethodList, ComesFromGetMethodsOrTheParamsAttributes) {
    LoadedModel model(three_methods(GetParam().lister));
    EXPECT_EQ(model.backend->method_names, GetParam().expected);
    EXPECT_EQ(model.backend->list_methods(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Listers, MethodList,
    testing::Values(ListCase { "absent", nullptr, { "forward", "encode" } },
                    ListCase { "empty", "def get_methods(self) -> List[str]:\n    return []\n", {} },
                    ListCase { "text", "def get_methods(self):\n    return 'mix'\n", { "forward", "encode" } },
                    // Listed names are taken as they are, "_params" or not.
                    ListCase {
                        "list", "def get_methods(self):\n    return ['mix', 'forward']\n", { "mix", "forward" } },
                    // A list that breaks off is not merged with the fallback.
                    ListCase { "mixed",
                               "def get_methods(self) -> List[Any]:\n"
                               "    names: List[Any] = ['encode', 3]\n"
                               "    return names\n",
                               { "forward", "encode" } },
                    ListCase { "raises",
                               "def get_methods(self) -> List[str]:\n"
                               "    assert False, 'no list'\n"
                               "    return []\n",
                               { "forward", "encode" } }),
    [](const testing::TestParamInfo<ListCase>& param_info) { return param_info.param.label; });

struct ParamsCase {
    const char* label;
    c10::IValue attribute;
    std::vector<int> expected;
};

class MethodParams : public testing::TestWithParam<ParamsCase> { };

TEST_P(MethodParams, AreFourIntegersOrNone) {
    LoadedModel model(ModelSource()
                          .attribute("forward_params", GetParam().attribute)
                          .method("def get_methods(self):\n    return ['forward']\n")
                          .method("def forward(self, x):\n    return x\n"));
    EXPECT_EQ(model.backend->method_params("forward"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Attributes, MethodParams,
                         testing::Values(ParamsCase { "four", params({ 1, 64, 1, 64 }), { 1, 64, 1, 64 } },
                                         ParamsCase { "five", params({ 2, 4, 3, 8, 9 }), { 2, 4, 3, 8 } },
                                         ParamsCase { "two", params({ 1, 64 }), {} },
                                         ParamsCase { "four_by_two", torch::ones({ 4, 2 }, torch::kLong), {} },
                                         ParamsCase { "scalar", torch::tensor(4), {} },
                                         ParamsCase { "not_a_tensor", c10::IValue(int64_t(4)), {} }),
                         [](const testing::TestParamInfo<ParamsCase>& param_info) { return param_info.param.label; });

TEST(MethodParams, AreEmptyForAMethodThatIsNotListed) {
    LoadedModel model(ModelSource()
                          .attribute("forward_params", params({ 1, 1, 1, 1 }))
                          .attribute("mix_params", params({ 1, 1, 1, 1 }))
                          .method("def get_methods(self):\n    return ['forward']\n")
                          .method("def forward(self, x):\n    return x\n")
                          .method("def mix(self, x):\n    return x\n"));
    EXPECT_EQ(model.backend->method_params("mix"), std::vector<int> {});
    EXPECT_EQ(model.backend->method_params("Forward"), std::vector<int> {});
}

TEST(LargestRatio, IsTheLargestUsableRatioAndAtLeastOne) {
    struct Case {
        std::vector<at::Tensor> method_params;
        int expected;
    };
    const Case cases[] = {
        { { params({ 1, 64, 1, 64 }), params({ 2, 16, 2, 128 }) }, 128 },
        { { params({ 1, 256, 1, 2 }), params({ 2, 16, 2, 128 }) }, 256 },
        { { params({ 1, 64, 1, 64 }), params({ 1, 4096 }) }, 64 },
        { {}, 1 },
    };
    for (const Case& c : cases) {
        ModelSource source;
        std::string listed;
        for (size_t i = 0; i < c.method_params.size(); ++i) {
            const std::string name = "m" + std::to_string(i);
            source.attribute(name + "_params", c.method_params[i]).method("def " + name + "(self, x):\n    return x\n");
            listed += "'" + name + "', ";
        }
        source.method("def get_methods(self) -> List[str]:\n    return [" + listed + "]\n");
        LoadedModel model(source);
        EXPECT_EQ(model.backend->largest_ratio(), c.expected) << listed;
    }
}

TEST(SettingList, ComesFromGetAttributesOrTheParamsAttributes) {
    // gain is a setting by its "_params"; bias is not; a nested pair is not visible from the top.
    auto settings_model = [](const char* lister) {
        ModelSource source;
        source.attribute("gain", 1.0)
            .attribute("gain_params", params({ 2 }))
            .attribute("bias", 0.0)
            .submodule("inner", ModelSource().attribute("depth", int64_t(3)).attribute("depth_params", params({ 1 })))
            .method("def forward(self, x):\n    return x\n");
        if (lister)
            source.method(lister);
        return source;
    };
    struct Case {
        const char* lister;
        Names expected;
    };
    const Case cases[] = {
        { nullptr, { "gain" } },
        { "def get_attributes(self):\n    return ['bias', 'depth']\n", { "bias", "depth" } },
        { "def get_attributes(self) -> List[str]:\n    return []\n", {} },
        { "def get_attributes(self):\n    return 7\n", { "gain" } },
    };
    for (const Case& c : cases) {
        LoadedModel model(settings_model(c.lister));
        EXPECT_EQ(model.backend->list_attributes(), c.expected) << (c.lister ? c.lister : "no lister");
    }

    LoadedModel plain(ModelSource().attribute("gain", 1.0).method("def forward(self, x):\n    return x\n"));
    EXPECT_EQ(plain.backend->list_attributes(), Names {});
}

struct ReadCase {
    const char* label;
    const char* getter;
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
    LoadedModel model(ModelSource().method("def forward(self, x):\n    return x\n").method(GetParam().getter));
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
    testing::Values(ReadCase { "integer", "def get_gain(self):\n    return 3\n", { Kind::Integer }, { 3 } },
                    ReadCase { "boolean", "def get_gain(self):\n    return True\n", { Kind::Boolean }, { 1 } },
                    ReadCase { "list",
                               "def get_gain(self):\n    return [0.5, 1.0]\n",
                               { Kind::Double, Kind::Double },
                               { 0.5, 1.0 } },
                    ReadCase { "tuple",
                               "def get_gain(self):\n    return (0.25, False, 7)\n",
                               { Kind::Double, Kind::Boolean, Kind::Integer },
                               { 0.25, 0, 7 } },
                    ReadCase { "text", "def get_gain(self):\n    return 'loud'\n", { Kind::Other }, { -1 } },
                    ReadCase { "tensor", "def get_gain(self):\n    return torch.ones(1)\n", { Kind::Other }, { -1 } },
                    ReadCase { "empty_list", "def get_gain(self) -> List[int]:\n    return []\n", {}, {} }),
    [](const testing::TestParamInfo<ReadCase>& param_info) { return param_info.param.label; });

TEST(ReadAttribute, MissingGetterThrowsItsText) {
    LoadedModel model(ModelSource().method("def forward(self, x):\n    return x\n"));
    try {
        model.backend->read_attribute("gain");
        ADD_FAILURE() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "getter for attribute gain not found in model");
    }
}

TEST(ReadAttribute, GetterErrorLeavesAsTheLibraryError) {
    LoadedModel model(ModelSource()
                          .method("def forward(self, x):\n    return x\n")
                          .method("def get_gain(self) -> float:\n    assert False, 'broken getter'\n    return 0.0\n"));
    try {
        model.backend->read_attribute("gain");
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("broken getter"), std::string::npos) << e.what();
    }
}

} // namespace
