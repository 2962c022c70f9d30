// Running a processing method: which samples the model sees, which buffer gets which channel, and
// what every failure prints and leaves behind.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_log.hpp"
#include "tests/backend/captured_output.hpp"

#include <gtest/gtest.h>

namespace {

constexpr float untouched = -7.0f;

// Per-channel buffers owned by the test: inputs hold 100 * channel + sample, outputs the sentinel.
struct Buffers {
    Buffers(size_t inputs, size_t outputs, int n)
        : in(inputs, std::vector<float>(n)), out(outputs, std::vector<float>(n, untouched)) {
        for (size_t k = 0; k < inputs; ++k)
            for (int t = 0; t < n; ++t)
                in[k][t] = static_cast<float>(100 * k + t);
    }
    std::vector<float*> in_pointers() {
        std::vector<float*> pointers;
        for (auto& buffer : in)
            pointers.push_back(buffer.data());
        return pointers;
    }
    std::vector<float*> out_pointers() {
        std::vector<float*> pointers;
        for (auto& buffer : out)
            pointers.push_back(buffer.data());
        return pointers;
    }
    bool outputs_untouched() const {
        for (const auto& buffer : out)
            for (float sample : buffer)
                if (sample != untouched)
                    return false;
        return true;
    }

    std::vector<std::vector<float>> in;
    std::vector<std::vector<float>> out;
};

// The model "inference": identity, decimate (ratio 2 in and out), hold (output ratio 2, drops the
// first 4 samples) and generate (no inputs, ratio 2) keep their input in the tensor `seen`; tag
// gives 3 channels, channel c of batch b holding 10 * b + c; generate counts 1, 2, ... over time.
// The others fail: pair returns a tuple, boom raises, short returns 256 samples, stereo 2
// channels, wide float64, odd 3 samples where its params say 2 channels; ghost is listed but not
// defined, hidden defined but not listed.
class Inference : public testing::Test {
protected:
    void SetUp() override {
        const std::string path = backend_model("inference");
        int result = -1;
        Printed printed = capture_output([&] {
            backend = std::make_unique<Backend>();
            result = backend->load_module(path);
        });
        ASSERT_EQ(result, 0) << printed.err;
        backend->failure_log = &failures.log;
    }

    // Runs a method and returns what it printed.
    Printed run(Buffers& buffers, int n, const std::string& method, int n_batches) {
        return capture_output(
            [&] { backend->perform(buffers.in_pointers(), buffers.out_pointers(), n, method, n_batches); });
    }

    at::Tensor seen() const { return backend->module->attr("seen").toTensor(); }

    std::unique_ptr<Backend> backend;
    CapturedLog failures;
};

TEST_F(Inference, BufferKIsChannelKInAndOut) {
    Buffers buffers(2, 2, 4);
    Printed printed = run(buffers, 4, "identity", 1);
    EXPECT_EQ(printed.out + printed.err, "");
    ASSERT_EQ(seen().sizes(), (std::vector<int64_t> { 1, 2, 4 }));
    for (int c = 0; c < 2; ++c)
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(seen()[0][c][t].item<float>(), buffers.in[c][t]) << c << "," << t;
    EXPECT_EQ(buffers.out, buffers.in);
}

TEST_F(Inference, InputRatioKeepsTheLastSampleOfEachGroupAndOutputRatioHoldsIt) {
    Buffers buffers(1, 1, 8);
    run(buffers, 8, "decimate", 1);
    ASSERT_EQ(seen().sizes(), (std::vector<int64_t> { 1, 1, 4 }));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(seen()[0][0][t].item<float>(), static_cast<float>(2 * t + 1)) << t;
    EXPECT_EQ(buffers.out[0], (std::vector<float> { 1, 1, 3, 3, 5, 5, 7, 7 }));
}

TEST_F(Inference, OutputRatioRepeatsEachModelSample) {
    Buffers buffers(1, 1, 8);
    run(buffers, 8, "hold", 1);
    EXPECT_EQ(seen().size(2), 8);
    EXPECT_EQ(buffers.out[0], (std::vector<float> { 4, 4, 5, 5, 6, 6, 7, 7 }));
}

TEST_F(Inference, BatchesTakeInputsChannelMajorAndGiveOutputsBatchMajor) {
    Buffers buffers(4, 4, 4);
    run(buffers, 4, "identity", 2);
    ASSERT_EQ(seen().sizes(), (std::vector<int64_t> { 2, 2, 4 }));
    for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(seen()[b][c][0].item<float>(), buffers.in[c * 2 + b][0]) << "batch " << b << " channel " << c;
    // Output buffer k is batch k / 2, channel k % 2 of the echoed input.
    const size_t echoed_from[] = { 0, 2, 1, 3 };
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(buffers.out[k], buffers.in[echoed_from[k]]) << k;

    Buffers tagged(2, 6, 4);
    run(tagged, 4, "tag", 2);
    for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(tagged.out[k], std::vector<float>(4, static_cast<float>(10 * (k / 3) + k % 3))) << k;
}

TEST_F(Inference, GeneratorWithoutInputsGetsAnEmptyInputOfTheDecimatedLength) {
    Buffers buffers(0, 2, 8);
    Printed printed = run(buffers, 8, "generate", 2);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(seen().sizes(), (std::vector<int64_t> { 2, 0, 4 }));
    for (size_t k = 0; k < 2; ++k)
        EXPECT_EQ(buffers.out[k], (std::vector<float> { 1, 1, 2, 2, 3, 3, 4, 4 })) << k;
}

TEST_F(Inference, Float64OutputIsConvertedToFloat32) {
    Buffers buffers(1, 1, 4);
    Printed printed = run(buffers, 4, "wide", 1);
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(buffers.out, buffers.in);
}

struct FailureCase {
    const char* label;
    const char* method;
    int n;
    size_t inputs, outputs;
    int n_batches;
    const char* line; // the one line the failure log gets, or "" for a call that is quietly skipped
};

class InferenceFailure : public Inference, public testing::WithParamInterface<FailureCase> { };

TEST_P(InferenceFailure, LeavesOutputsUntouchedAndSaysWhyInOneLine) {
    const FailureCase& c = GetParam();
    Buffers buffers(c.inputs, c.outputs, c.n);
    const std::vector<std::vector<float>> inputs_before = buffers.in;
    Printed printed = run(buffers, c.n, c.method, c.n_batches);
    EXPECT_TRUE(buffers.outputs_untouched());
    EXPECT_EQ(buffers.in, inputs_before);
    // Nothing is printed by the caller's thread; the log prints, once per kind of failure.
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(failures.take_first_lines(), *c.line ? std::string(c.line) + "\n" : "");
    run(buffers, c.n, c.method, c.n_batches);
    EXPECT_EQ(failures.take_first_lines(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Methods, InferenceFailure,
    testing::Values(
        FailureCase { "tuple_result", "pair", 4, 1, 1, 1,
                      "TenzBackend: method pair failed: Expected Tensor but got Tuple" },
        FailureCase { "model_error", "boom", 4, 1, 1, 1,
                      "TenzBackend: method boom failed: RuntimeError: AssertionError: model gave up" },
        FailureCase { "listed_but_not_defined", "ghost", 4, 1, 1, 1,
                      "TenzBackend: method ghost failed: Method 'ghost' is not defined." },
        FailureCase { "output_not_a_whole_channel_count", "odd", 4, 1, 2, 1,
                      "TenzBackend: method odd failed: shape '[1, 2, -1]' is invalid for input of size 3" },
        FailureCase { "short_output", "short", 512, 1, 1, 1,
                      "model output size is not consistent, expected 512 samples, got 256! (method short)" },
        FailureCase { "too_few_output_buffers", "stereo", 4, 1, 1, 1,
                      "bad out_buffer size, expected 1 buffers, got 2! (method stereo)" },
        FailureCase { "too_many_output_buffers", "mono", 4, 1, 3, 1,
                      "bad out_buffer size, expected 3 buffers, got 1! (method mono)" },
        FailureCase { "no_input_buffers", "mono", 4, 0, 1, 1,
                      "TenzBackend: method mono failed: torch.cat(): expected a non-empty list of Tensors" },
        FailureCase { "length_not_a_multiple_of_the_ratio", "decimate", 7, 1, 1, 1,
                      "TenzBackend: method decimate failed: shape '[1, 1, -1, 2]' is invalid for input of size 7" },
        FailureCase { "length_below_the_ratio", "decimate", 1, 1, 1, 1,
                      "TenzBackend: method decimate failed: shape '[1, 1, -1, 2]' is invalid for input of size 1" },
        FailureCase { "generator_length_not_a_multiple_of_the_ratio", "generate", 7, 0, 1, 1,
                      "TenzBackend: method generate failed: buffer size 7 is not a multiple of the input ratio 2" },
        FailureCase { "method_not_listed", "hidden", 4, 1, 1, 1, "" },
        FailureCase { "method_unknown", "nothing", 4, 1, 1, 1, "" }),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.label; });

// What a unit's runner says of a method that fails, and that its output half is not played: the
// worker plays silence for a failed buffer.
struct RunnerFailureCase {
    const char* label;
    const char* model;
    const char* method;
    int out_dim;
    const char* line;
};

class RunnerFailure : public testing::TestWithParam<RunnerFailureCase> { };

TEST_P(RunnerFailure, FailsTheBufferAndSaysWhyInOneLine) {
    const RunnerFailureCase& c = GetParam();
    std::unique_ptr<Backend> backend;
    capture_output([&] {
        backend = std::make_unique<Backend>();
        ASSERT_EQ(backend->load_module(backend_model(c.model)), 0);
    });
    CapturedLog failures(*backend);
    constexpr int n = 512;
    std::vector<float> in(2 * n, 0.5f), out(2 * static_cast<size_t>(c.out_dim) * n, untouched);
    float* in_halves[2] = { in.data(), in.data() + n };
    float* out_halves[2] = { out.data(), out.data() + static_cast<size_t>(c.out_dim) * n };
    MethodRunner runner(*backend, c.method, 1, 1, c.out_dim, 1, n, in_halves, out_halves);
    EXPECT_EQ(runner.run(0), MethodRunner::Result::failed);
    EXPECT_EQ(failures.take_first_lines(), std::string(c.line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Methods, RunnerFailure,
    testing::Values(
        RunnerFailureCase { "raises", "inference", "boom", 1,
                            "TenzBackend: method boom failed: RuntimeError: AssertionError: model gave up" },
        RunnerFailureCase { "returns_a_tuple", "inference", "pair", 1,
                            "TenzBackend: method pair failed: Expected Tensor but got Tuple" },
        RunnerFailureCase { "short_output", "inference", "short", 1,
                            "model output size is not consistent, expected 512 samples, got 256! (method short)" },
        // Declares two output channels and returns one: said as channels, not as half the samples.
        RunnerFailureCase { "one_channel_of_two", "method_checks", "mono", 2,
                            "bad out_buffer size, expected 2 buffers, got 1! (method mono)" }),
    [](const testing::TestParamInfo<RunnerFailureCase>& param_info) { return param_info.param.label; });

TEST(InferenceUnloaded, DoesNothingSilently) {
    std::unique_ptr<Backend> backend;
    capture_output([&] { backend = std::make_unique<Backend>(); });
    Buffers buffers(1, 1, 4);
    Printed printed
        = capture_output([&] { backend->perform(buffers.in_pointers(), buffers.out_pointers(), 4, "forward", 1); });
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_TRUE(buffers.outputs_untouched());
}

} // namespace
