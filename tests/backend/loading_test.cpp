// Construction, loading and reloading of a model file.
#include <torch/cuda.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"
#include "tests/backend/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

// gain doubles its input and lists forward; encoder has only encode, which triples; thirds and
// zero_ratio have a method crush at a ratio no buffer can hold. Files are loaded as the server
// loads them, from their bytes (a file it cannot open never reaches the backend).
class BackendLoading : public testing::Test {
protected:
    // Runs once before the first test of the suite, without a fixture object, which is why the
    // folder and the paths are static. The tests only read these files, so their order doesn't
    // matter.
    static void SetUpTestSuite() {
        folder = new ScratchFolder;
        doubler = backend_model("gain");
        encoder = backend_model("encoder");
        damaged = folder->file("damaged.pt");
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before a test reads it.
        std::ofstream(damaged) << "not a TorchScript archive";
        empty = folder->file("empty.pt");
        // Opening for output is enough to create a file of zero bytes; nothing is written to it.
        std::ofstream { empty };
    }
    static void TearDownTestSuite() { delete folder; }

    static ScratchFolder* folder;
    static std::string doubler, encoder, damaged, empty;
};

// Static members that aren't inline need this definition outside the class. The folder is a
// pointer so that it is made in SetUpTestSuite and not during static initialization.
ScratchFolder* BackendLoading::folder = nullptr;
std::string BackendLoading::doubler, BackendLoading::encoder, BackendLoading::damaged, BackendLoading::empty;

// The backend prints nothing of its own; the registry prints the line it names.
TEST(BackendConstruction, NamesTheCpuWithoutCudaAndPrintsNothing) {
    // With a CUDA device the expected line below need not hold, so the test skips instead of
    // failing.
    if (torch::cuda::is_available())
        GTEST_SKIP() << "a CUDA device is present";
    // Declared outside the lambda so that the backend outlives the capture and can still be asked
    // for its device line.
    std::unique_ptr<Backend> backend;
    Printed printed = capture_output([&] { backend = std::make_unique<Backend>(); });
    EXPECT_STREQ(backend->device_line(), "using cpu\n");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

TEST_F(BackendLoading, LoadFillsModuleAndMethodListSilently) {
    Backend backend;
    // Neither 0 (loaded) nor 1 (refused), so a result that was never assigned can't pass for
    // either.
    int result = -1;
    Printed printed = capture_output([&] { result = load_file(backend, doubler); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_TRUE(backend.module_loaded());
    EXPECT_EQ(backend.method_names, std::vector<std::string> { "forward" });
    EXPECT_EQ(first_output_for_ones(backend, "forward"), 2.0f);
}

TEST_F(BackendLoading, SecondFileReplacesEverything) {
    Backend backend;
    ASSERT_EQ(load_file(backend, doubler), 0);
    // Read between the two loads: the test asks only that the number grows with a successful load,
    // not by how much.
    const uint64_t first = backend.generation.load();
    ASSERT_EQ(load_file(backend, encoder), 0);
    EXPECT_GT(backend.generation.load(), first);
    EXPECT_EQ(backend.method_names, std::vector<std::string> { "encode" });
    // Asks the module itself, since a method list that was replaced would not prove that the old
    // module is gone.
    EXPECT_FALSE(backend.module->find_method("forward").has_value());
    EXPECT_EQ(first_output_for_ones(backend, "encode"), 3.0f);
    // The run doesn't play because forward is gone, so the helper gives its marker and not the 2
    // that the doubler would give.
    EXPECT_EQ(first_output_for_ones(backend, "forward"), OneBuffer::untouched);
}

TEST_F(BackendLoading, FailedFirstLoadSaysWhyAndStaysUnloaded) {
    Backend backend;
    int result = -1;
    std::string reason;
    Printed printed = capture_output([&] { result = load_file(backend, damaged, &reason); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(reason,
              "TenzBackend: can't read " + damaged
                  + ": PytorchStreamReader failed reading zip archive: failed finding central directory\n");
    EXPECT_FALSE(backend.module_loaded());
    // The count is still at its starting value: a refused load doesn't advance it.
    EXPECT_EQ(backend.generation.load(), 0u);
    EXPECT_TRUE(backend.method_names.empty());
    EXPECT_EQ(first_output_for_ones(backend, "forward"), OneBuffer::untouched);

    // The same backend is used again, to show that a failed first load leaves nothing behind that
    // blocks a later one.
    EXPECT_EQ(load_file(backend, doubler), 0);
    EXPECT_TRUE(backend.module_loaded());
    EXPECT_EQ(first_output_for_ones(backend, "forward"), 2.0f);
}

// Each refusal is one line naming the file, returned rather than printed; the module loaded before goes on playing.
TEST_F(BackendLoading, FailedReloadSaysWhyInOneLineAndKeepsThePreviousModel) {
    const std::string thirds = backend_model("thirds"), zero = backend_model("zero_ratio");
    // The first two are refused while the archive is read, the last two for a ratio: 3 lies
    // between the powers 2 and 4, and 0 is below the smallest, 1.
    const std::pair<std::string, std::string> cases[] = {
        { damaged,
          "TenzBackend: can't read " + damaged
              + ": PytorchStreamReader failed reading zip archive: failed finding central directory\n" },
        { empty,
          "TenzBackend: can't read " + empty
              + ": PytorchStreamReader failed reading zip archive: not a ZIP archive\n" },
        { thirds, "TenzBackend: method crush has ratio 3, ratios must be powers of two\n" },
        { zero, "TenzBackend: method crush has ratio 0, ratios must be powers of two\n" },
    };
    for (const auto& [bad, line] : cases) {
        // A fresh backend for each case, so that what one refusal leaves behind can't affect the
        // next.
        Backend backend;
        ASSERT_EQ(load_file(backend, doubler), 0);
        const uint64_t before = backend.generation.load();
        int result = -1;
        std::string reason;
        Printed printed = capture_output([&] { result = load_file(backend, bad, &reason); });
        EXPECT_EQ(result, 1) << bad;
        EXPECT_EQ(printed.out, "");
        EXPECT_EQ(printed.err, "");
        EXPECT_EQ(reason, line);
        EXPECT_TRUE(backend.module_loaded());
        // Unchanged, where a successful reload would have raised it.
        EXPECT_EQ(backend.generation.load(), before);
        EXPECT_EQ(backend.method_names, std::vector<std::string> { "forward" });
        // Ones come out as 2, so the doubler is still the module that runs, not merely the one
        // whose names are listed.
        EXPECT_EQ(first_output_for_ones(backend, "forward"), 2.0f);
    }
}

} // namespace
