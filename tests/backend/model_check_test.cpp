// The test call of every processing method at load, and loading from bytes in memory.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/fixture_models.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Loads the saved model from its bytes and returns the warnings of its test calls.
std::vector<std::string> warnings_of(const ModelSource& source, Backend& backend) {
    ModelFolder folder;
    const std::string path = source.save(folder, "model.pt");
    int result = -1;
    Printed printed = capture_output([&] { result = backend.load_bytes(file_bytes(path), path); });
    EXPECT_EQ(result, 0) << printed.err;
    std::vector<std::string> warnings;
    capture_output([&] { warnings = backend.test_methods(); });
    return warnings;
}

TEST(MethodTestCalls, OneLinePerFaultyMethodInListedOrder) {
    // The model's minimum buffer is 4 (the ratio of "halve"): every method is called with it.
    ModelSource source;
    source.attribute("fine_params", params({ 1, 1, 1, 1 }))
        .attribute("halve_params", params({ 1, 1, 1, 4 }))
        .attribute("wide_params", params({ 1, 1, 1, 1 }))
        .attribute("count_params", params({ 1, 1, 1, 1 }))
        .attribute("mono_params", params({ 1, 1, 2, 1 }))
        .attribute("short_params", params({ 1, 1, 1, 1 }))
        .attribute("flat_params", params({ 1, 1, 1, 1 }))
        .attribute("pair_params", params({ 1, 1, 1, 1 }))
        .attribute("boom_params", params({ 1, 1, 1, 1 }))
        .attribute("ghost_params", params({ 1, 1, 1, 1 }))
        .attribute("bad_params", params({ 1, 1, -1, 1 }))
        .method("def get_methods(self):\n    return ['fine', 'halve', 'wide', 'count', 'mono', 'short', 'flat', "
                "'pair', 'boom', 'ghost', 'bad']\n")
        .method("def fine(self, x):\n    return x\n")
        .method("def halve(self, x):\n    return x[:, :, :1]\n")
        .method("def wide(self, x):\n    return x.double()\n")
        .method("def count(self, x):\n    return x.long()\n")
        .method("def mono(self, x):\n    return x\n")
        .method("def short(self, x):\n    return x[:, :, :2]\n")
        .method("def flat(self, x):\n    return x[0]\n")
        .method("def pair(self, x):\n    return (x, x)\n")
        .method("def boom(self, x):\n    assert False, 'model gave up'\n    return x\n")
        .method("def bad(self, x):\n    return x\n");
    Backend backend;
    const std::vector<std::string> expected {
        "TenzBackend: warning: method wide returns float64; its output is converted to float32",
        "TenzBackend: warning: method count returns Long, not float32",
        "TenzBackend: warning: method mono returns 1 channels, its mono_params say 2",
        "TenzBackend: warning: method short returns 2 samples for a buffer of 4, expected 4 (outRatio 1)",
        "TenzBackend: warning: method flat returns shape [1, 4] for one batch, expected [1, 1, 4]",
        "TenzBackend: warning: method pair returns Tuple, not a tensor",
        "TenzBackend: warning: method boom fails on a buffer of 4 samples: RuntimeError: AssertionError: model gave up",
        "TenzBackend: warning: method ghost is listed by get_methods but not defined",
        "TenzBackend: warning: method bad has no usable bad_params ([inDim, inRatio, outDim, outRatio]) and is "
        "left out",
    };
    EXPECT_EQ(warnings_of(source, backend), expected);
}

TEST(MethodTestCalls, AModelWithoutProcessingMethodsSaysSo) {
    ModelSource source;
    source.method("def forward(self, x):\n    return x\n");
    Backend backend;
    EXPECT_EQ(warnings_of(source, backend),
              std::vector<std::string> { "TenzBackend: warning: the model has no processing methods (no get_methods "
                                         "and no method with <name>_params)" });
}

TEST(MethodTestCalls, LeaveTheLoadedModelsStateAsItWas) {
    ModelSource source;
    source.attribute("calls", c10::IValue(int64_t { 0 }))
        .attribute("forward_params", params({ 1, 1, 1, 1 }))
        .method("def forward(self, x):\n    self.calls += 1\n    return x\n");
    Backend backend;
    EXPECT_TRUE(warnings_of(source, backend).empty());
    EXPECT_EQ(backend.module->attr("calls").toInt(), 0);
}

TEST(LoadingFromBytes, FailsLikeTheFileAndKeepsThePreviousModule) {
    ModelSource source;
    source.attribute("forward_params", params({ 1, 1, 1, 1 })).method("def forward(self, x):\n    return x * 2.0\n");
    Backend backend;
    ASSERT_TRUE(warnings_of(source, backend).empty());
    // An empty stream once loaded as an empty module; bytes must fail as the same file would.
    for (const std::string& junk : { std::string("not a TorchScript archive"), std::string() }) {
        int result = -1;
        Printed printed = capture_output([&] { result = backend.load_bytes(junk, "junk.pt"); });
        EXPECT_EQ(result, 1) << junk;
        EXPECT_NE(printed.err.find("PytorchStreamReader failed reading zip archive"), std::string::npos) << printed.err;
    }
    float in[4] = { 1, 1, 1, 1 };
    float out[4] = {};
    backend.perform({ in }, { out }, 4, "forward", 1);
    EXPECT_EQ(out[3], 2.0f);
}

} // namespace
