// Running a processing method the way a unit's worker runs it: which samples the model sees,
// which buffer gets which channel, and what every failure prints and leaves behind.
#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_log.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"

#include <gtest/gtest.h>

namespace {

// The model "inference": identity (2 channels), decimate (ratio 2 in and out), hold (output ratio
// 2, drops the first 4 samples), tag (3 channels, channel c holding c), generate (no inputs, ratio
// 2, counts 1, 2, ... over time) and wide (float64) play. The others fail: pair returns a tuple,
// boom raises, short returns 256 samples, stereo 2 channels where its params say 1, odd 3 samples
// of one channel where they say 2; ghost is listed but not defined, hidden defined but not listed.
// "method_checks": count returns integers, mono 1 channel where its params say 2.
std::unique_ptr<Backend> loaded(const char* model) {
    std::unique_ptr<Backend> backend;
    Printed printed = capture_output([&] {
        backend = std::make_unique<Backend>();
        if (*model) {
            EXPECT_EQ(load_file(*backend, backend_model(model)), 0);
        }
    });
    EXPECT_EQ(printed.err, "");
    return backend;
}

std::vector<float> repeated(float value, int n) { return std::vector<float>(static_cast<size_t>(n), value); }

struct PlayCase {
    const char* label;
    const char* method;
    int n;
    // Output channel k, for inputs holding 100 * k + t.
    std::vector<std::vector<float>> outputs;
};

void PrintTo(const PlayCase& c, std::ostream* out) { *out << c.label; }

class MethodPlays : public testing::TestWithParam<PlayCase> { };

TEST_P(MethodPlays, WritesEachChannelOfTheResultToItsBuffer) {
    const PlayCase& c = GetParam();
    std::unique_ptr<Backend> backend = loaded("inference");
    CapturedLog failures(*backend);
    OneBuffer buffer(*backend, c.method, c.n);
    const std::vector<float> inputs_before = buffer.in;
    Printed printed = capture_output([&] { EXPECT_EQ(buffer.run(), MethodRunner::Result::ran); });
    EXPECT_EQ(printed.out + printed.err, "");
    EXPECT_EQ(failures.take_first_lines(), "");
    EXPECT_EQ(buffer.in, inputs_before);
    ASSERT_EQ(static_cast<size_t>(buffer.shape.out_dim), c.outputs.size());
    for (size_t k = 0; k < c.outputs.size(); ++k)
        EXPECT_EQ(buffer.out_channel(static_cast<int>(k)), c.outputs[k]) << "channel " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MethodPlays,
    testing::Values(
        PlayCase { "buffer_k_is_channel_k_in_and_out", "identity", 4, { { 0, 1, 2, 3 }, { 100, 101, 102, 103 } } },
        // Decimation keeps the last sample of each group; the output ratio holds each model sample.
        PlayCase { "input_ratio_keeps_the_last_of_each_group", "decimate", 8, { { 1, 1, 3, 3, 5, 5, 7, 7 } } },
        PlayCase { "output_ratio_repeats_each_model_sample", "hold", 8, { { 4, 4, 5, 5, 6, 6, 7, 7 } } },
        PlayCase { "channels_in_order", "tag", 4, { repeated(0, 4), repeated(1, 4), repeated(2, 4) } },
        // No input channels: the model learns the length from its empty input's time axis.
        PlayCase {
            "generator_gets_an_empty_input_of_the_decimated_length", "generate", 8, { { 1, 1, 2, 2, 3, 3, 4, 4 } } },
        PlayCase { "float64_is_converted_to_float32", "wide", 4, { { 0, 1, 2, 3 } } }),
    [](const testing::TestParamInfo<PlayCase>& param_info) { return param_info.param.label; });

struct FailureCase {
    const char* label;
    const char* model; // "" for a backend that never loaded one
    const char* method;
    MethodShape shape; // what the unit holds, which the model may no longer have
    int n;
    MethodRunner::Result result;
    // failed: the one line the failure log gets; unfit: the reason the unit prints.
    const char* text;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class MethodFails : public testing::TestWithParam<FailureCase> { };

// A failed buffer leaves the output half as it was (the worker plays silence for it) and says why
// in one line, once per kind of failure; an unfit method zeroes its half and gives its reason to
// the unit, which says it, and the log gets nothing.
TEST_P(MethodFails, SaysWhyOnceAndLeavesTheOutputAsTheUnitExpects) {
    const FailureCase& c = GetParam();
    std::unique_ptr<Backend> backend = loaded(c.model);
    CapturedLog failures(*backend);
    OneBuffer buffer(*backend, c.method, c.n, c.shape);
    const std::vector<float> inputs_before = buffer.in;
    for (int call = 0; call < 2; ++call) {
        Printed printed = capture_output([&] { EXPECT_EQ(buffer.run(), c.result) << "call " << call; });
        // Nothing is printed by the caller's thread; the log prints, on a thread of its own.
        EXPECT_EQ(printed.out + printed.err, "");
        EXPECT_EQ(buffer.in, inputs_before);
        if (c.result == MethodRunner::Result::failed) {
            EXPECT_TRUE(buffer.outputs_untouched());
            EXPECT_EQ(failures.take_first_lines(), call == 0 ? std::string(c.text) + "\n" : "");
        } else {
            EXPECT_TRUE(buffer.outputs_zero());
            EXPECT_EQ(buffer.runner->reason(), c.text);
            EXPECT_EQ(failures.take_first_lines(), "");
        }
    }
}

constexpr MethodShape mono { 1, 1, 1, 1 };
constexpr MethodShape two_outputs { 1, 1, 2, 1 };
constexpr MethodShape three_outputs { 1, 1, 3, 1 };
constexpr MethodShape no_inputs { 0, 1, 1, 1 };
constexpr auto failed = MethodRunner::Result::failed;
constexpr auto unfit = MethodRunner::Result::unfit;

INSTANTIATE_TEST_SUITE_P(
    Methods, MethodFails,
    testing::Values(
        FailureCase { "tuple_result", "inference", "pair", mono, 4, failed,
                      "TenzBackend: method pair failed: Expected Tensor but got Tuple" },
        FailureCase { "model_error", "inference", "boom", mono, 4, failed,
                      "TenzBackend: method boom failed: RuntimeError: AssertionError: model gave up" },
        FailureCase { "integer_result", "method_checks", "count", mono, 4, failed,
                      "TenzBackend: method count failed: expected a floating-point result, got Long" },
        FailureCase { "short_output", "inference", "short", mono, 512, failed,
                      "model output size is not consistent, expected 512 samples, got 256! (method short)" },
        FailureCase { "more_channels_than_declared", "inference", "stereo", mono, 4, failed,
                      "bad out_buffer size, expected 1 buffers, got 2! (method stereo)" },
        // Declares two output channels and returns one: said as channels, not as half the samples.
        FailureCase { "one_channel_of_two", "method_checks", "mono", two_outputs, 512, failed,
                      "bad out_buffer size, expected 2 buffers, got 1! (method mono)" },
        FailureCase { "one_channel_of_two_and_short", "inference", "odd", two_outputs, 4, failed,
                      "bad out_buffer size, expected 2 buffers, got 1! (method odd)" },
        FailureCase { "listed_but_not_defined", "inference", "ghost", mono, 4, unfit,
                      "the model lists method ghost but does not define it" },
        FailureCase { "defined_but_not_listed", "inference", "hidden", mono, 4, unfit,
                      "the model has no method hidden now" },
        FailureCase { "method_unknown", "inference", "nothing", mono, 4, unfit, "the model has no method nothing now" },
        FailureCase { "more_outputs_than_the_method_has", "inference", "mono", three_outputs, 4, unfit,
                      "it now takes 1 inputs at ratio 1 and gives 1 outputs at ratio 1" },
        FailureCase { "no_inputs_where_the_method_takes_one", "inference", "mono", no_inputs, 4, unfit,
                      "it now takes 1 inputs at ratio 1 and gives 1 outputs at ratio 1" },
        FailureCase { "nothing_loaded", "", "forward", mono, 4, unfit, "the model was freed" }),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.label; });

} // namespace
