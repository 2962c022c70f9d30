// The test call of every processing method at load, and loading from bytes in memory.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"

#include <gtest/gtest.h>

namespace {

// Loads a model of the set from its bytes and returns the warnings of its test calls.
std::vector<std::string> warnings_of(const std::string& name, Backend& backend) {
    const std::string path = backend_model(name);
    int result = -1;
    Printed printed = capture_output([&] { result = load_file(backend, path); });
    EXPECT_EQ(result, 0) << printed.err;
    std::vector<std::string> warnings;
    capture_output([&] { warnings = backend.test_methods(); });
    return warnings;
}

TEST(MethodTestCalls, OneLinePerFaultyMethodInListedOrder) {
    // method_checks: fine and halve pass, each method after them has the fault its warning names.
    // The model's minimum buffer is 4 (the output ratio of halve): every method is called with it.
    Backend backend;
    const std::vector<std::string> expected {
        "TenzBackend: warning: method wide returns float64; its output is converted to float32",
        "TenzBackend: warning: method count returns Long, not float32",
        "TenzBackend: warning: method mono returns 1 channels, its mono_params say 2",
        "TenzBackend: warning: method short returns 2 samples for a buffer of 4, expected 4 (outRatio 1)",
        "TenzBackend: warning: method flat returns shape [1, 4] for one batch, expected [1, 1, 4]",
        "TenzBackend: warning: method pair returns Tuple, not a tensor",
        "TenzBackend: warning: method boom fails on a buffer of 4 samples: RuntimeError: AssertionError: model gave up",
        "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out",
        "TenzBackend: warning: method bad has no usable bad_params ([inDim, inRatio, outDim, outRatio]) and is "
        "left out",
    };
    EXPECT_EQ(warnings_of("method_checks", backend), expected);
}

TEST(MethodTestCalls, AModelWithoutProcessingMethodsSaysSo) {
    // nomethods: forward without forward_params, and no get_methods.
    Backend backend;
    EXPECT_EQ(warnings_of("nomethods", backend),
              std::vector<std::string> { "TenzBackend: warning: the model has no processing methods (no get_methods "
                                         "and no method with <name>_params)" });
}

TEST(MethodTestCalls, LeaveTheLoadedModelsStateAsItWas) {
    // counting_forward counts its calls in calls.
    Backend backend;
    EXPECT_TRUE(warnings_of("counting_forward", backend).empty());
    EXPECT_EQ(backend.module->attr("calls").toInt(), 0);
}

TEST(LoadingFromBytes, FailsLikeTheFileAndKeepsThePreviousModule) {
    // doubler doubles its input.
    Backend backend;
    ASSERT_TRUE(warnings_of("doubler", backend).empty());
    // An empty stream once loaded as an empty module; bytes must fail as the same file would.
    for (const std::string& junk : { std::string("not a TorchScript archive"), std::string() }) {
        int result = -1;
        std::string reason;
        Printed printed
            = capture_output([&] { result = backend.load_bytes(junk.data(), junk.size(), "junk.pt", &reason); });
        EXPECT_EQ(result, 1) << junk;
        EXPECT_NE(reason.find("PytorchStreamReader failed reading zip archive"), std::string::npos) << reason;
        EXPECT_EQ(printed.err, "");
    }
    EXPECT_EQ(first_output_for_ones(backend, "forward"), 2.0f);
}

} // namespace
