// Construction, loading and reloading of a model file.
#include <torch/cuda.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

// gain doubles its input and lists forward; encoder has only encode, which triples; thirds and
// zero_ratio have a method crush at a ratio no buffer can hold.
class BackendLoading : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new ScratchFolder;
        doubler = backend_model("gain");
        encoder = backend_model("encoder");
        damaged = folder->file("damaged.pt");
        std::ofstream(damaged) << "not a TorchScript archive";
    }
    static void TearDownTestSuite() { delete folder; }

    static ScratchFolder* folder;
    static std::string doubler, encoder, damaged;
};

ScratchFolder* BackendLoading::folder = nullptr;
std::string BackendLoading::doubler, BackendLoading::encoder, BackendLoading::damaged;

// The output of `method` for a one-channel buffer of ones, or the untouched sentinel.
float run_once(Backend& backend, const std::string& method) {
    float in[4] = { 1, 1, 1, 1 };
    float out[4] = { -7, -7, -7, -7 };
    backend.perform({ in }, { out }, 4, method, 1);
    return out[0];
}

// The backend prints nothing of its own; the registry prints the line it names.
TEST(BackendConstruction, NamesTheCpuWithoutCudaAndPrintsNothing) {
    if (torch::cuda::is_available())
        GTEST_SKIP() << "a CUDA device is present";
    std::unique_ptr<Backend> backend;
    Printed printed = capture_output([&] { backend = std::make_unique<Backend>(); });
    EXPECT_STREQ(backend->device_line(), "using cpu\n");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

TEST_F(BackendLoading, LoadFillsModuleMethodListAndPathSilently) {
    Backend backend;
    int result = -1;
    Printed printed = capture_output([&] { result = backend.load_module(doubler); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(backend.module_loaded());
    EXPECT_EQ(backend.path, doubler);
    EXPECT_EQ(backend.method_names, std::vector<std::string> { "forward" });
    EXPECT_EQ(run_once(backend, "forward"), 2.0f);
}

TEST_F(BackendLoading, SecondFileReplacesEverything) {
    Backend backend;
    ASSERT_EQ(backend.load_module(doubler), 0);
    ASSERT_EQ(backend.load_module(encoder), 0);
    EXPECT_EQ(backend.path, encoder);
    EXPECT_EQ(backend.method_names, std::vector<std::string> { "encode" });
    EXPECT_FALSE(backend.module->find_method("forward").has_value());
    EXPECT_EQ(run_once(backend, "encode"), 3.0f);
    EXPECT_EQ(run_once(backend, "forward"), -7.0f);
}

TEST_F(BackendLoading, MissingFileFailsWithItsReasonAndStaysUnloaded) {
    Backend backend;
    const std::string missing = folder->file("no-such-model.pt");
    int result = -1;
    std::string reason;
    Printed printed = capture_output([&] { result = backend.load_module(missing, &reason); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(reason, "TenzBackend: can't open " + missing + ": No such file or directory\n");
    EXPECT_FALSE(backend.module_loaded());
    EXPECT_EQ(backend.path, "");
    EXPECT_TRUE(backend.method_names.empty());
    EXPECT_EQ(run_once(backend, "forward"), -7.0f);

    EXPECT_EQ(backend.load_module(doubler), 0);
    EXPECT_TRUE(backend.module_loaded());
    EXPECT_EQ(run_once(backend, "forward"), 2.0f);
}

// Each refusal is one line naming the file, returned rather than printed; the module loaded before goes on playing.
TEST_F(BackendLoading, FailedReloadSaysWhyInOneLineAndKeepsThePreviousModel) {
    const std::string missing = folder->file("no-such-model.pt");
    const std::string thirds = backend_model("thirds"), zero = backend_model("zero_ratio");
    const std::pair<std::string, std::string> cases[] = {
        { damaged,
          "TenzBackend: can't read " + damaged
              + ": PytorchStreamReader failed reading zip archive: failed finding central directory\n" },
        { missing, "TenzBackend: can't open " + missing + ": No such file or directory\n" },
        { folder->file(""),
          "TenzBackend: can't read " + folder->file("")
              + ": PytorchStreamReader failed reading zip archive: failed finding central directory\n" },
        { thirds, "TenzBackend: method crush has ratio 3, ratios must be powers of two\n" },
        { zero, "TenzBackend: method crush has ratio 0, ratios must be powers of two\n" },
    };
    for (const auto& [bad, line] : cases) {
        Backend backend;
        ASSERT_EQ(backend.load_module(doubler), 0);
        int result = -1;
        std::string reason;
        Printed printed = capture_output([&] { result = backend.load_module(bad, &reason); });
        EXPECT_EQ(result, 1) << bad;
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
        EXPECT_EQ(reason, line);
        EXPECT_TRUE(backend.module_loaded());
        EXPECT_EQ(backend.path, doubler);
        EXPECT_EQ(backend.method_names, std::vector<std::string> { "forward" });
        EXPECT_EQ(run_once(backend, "forward"), 2.0f);
    }
}

} // namespace
