// The model checker as the server runs it: a real tenz_checker process, a child per file, limits,
// restarts, and what the server gets to print.
#include <torch/script.h>

#include "loader/model_bytes.hpp"
#include "loader/model_checker.hpp"
#include "tests/backend/fixture_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A model file's bytes as the server hands them over.
class Bytes {
public:
    explicit Bytes(const std::string& text) {
        ModelFolder folder;
        const std::string path = folder.file("model.pt");
        std::ofstream(path, std::ios::binary) << text;
        std::string error;
        EXPECT_TRUE(bytes.read(path, error)) << error;
    }
    explicit Bytes(const ModelSource& source) {
        ModelFolder folder;
        std::string error;
        EXPECT_TRUE(bytes.read(source.save(folder, "model.pt"), error)) << error;
    }
    ModelChecker::Verdict check(ModelChecker& checker) const { return checker.check(bytes.fd(), bytes.size()); }

private:
    ModelBytes bytes;
};

ModelSource passthrough() {
    ModelSource source;
    source.attribute("forward_params", params({ 1, 1, 1, 1 })).method("def forward(self, x):\n    return x\n");
    return source;
}

// get_methods that never returns: the registry's first call into a loaded model.
ModelSource endless_listing() {
    ModelSource source;
    source
        .method("def get_methods(self):\n    i = 0\n    while i >= 0:\n        i = (i + 1) % 7\n"
                "    return ['forward']\n")
        .method("def forward(self, x):\n    return x\n");
    return source;
}

// A test call that asks for 32 GB (left out of sanitizer builds, whose allocators end the process
// at the limit).
[[maybe_unused]] ModelSource memory_hog() {
    ModelSource source;
    source.attribute("forward_params", params({ 1, 1, 1, 1 }))
        .method("def forward(self, x):\n    big = torch.zeros(8589934592)\n    return x + big[0]\n");
    return source;
}

ModelChecker::Limits limits(uint32_t memory_mb, uint32_t cpu_seconds, uint32_t timeout_ms) {
    ModelChecker::Limits result;
    result.memory_mb = memory_mb;
    result.cpu_seconds = cpu_seconds;
    result.timeout_ms = timeout_ms;
    return result;
}

TEST(ModelChecker, PassesAWorkingModelWithTheWarningsOfItsTestCalls) {
    ModelSource source;
    source.attribute("forward_params", params({ 1, 1, 1, 1 }))
        .attribute("ghost_params", params({ 1, 1, 1, 1 }))
        .method("def get_methods(self):\n    return ['forward', 'ghost']\n")
        .method("def forward(self, x):\n    return x\n");
    ModelChecker checker(TENZ_CHECKER_PROGRAM, ModelChecker::Limits {});
    const ModelChecker::Verdict verdict = Bytes(source).check(checker);
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_EQ(verdict.reason, "");
    EXPECT_EQ(
        verdict.warnings,
        std::vector<std::string> { "TenzBackend: warning: method ghost is listed by get_methods but not defined" });
}

struct RefusalCase {
    const char* label;
    std::function<Bytes*()> bytes;
    ModelChecker::Limits limits;
    const char* reason;
};

// One checker for all cases: a refusal must leave it ready for the next file.
TEST(ModelChecker, RefusesEachBadFileWithOneLineAndStaysUsable) {
    const RefusalCase cases[] = {
        { "not an archive", [] { return new Bytes(std::string("not a TorchScript archive")); }, ModelChecker::Limits {},
          "TenzBackend: PytorchStreamReader failed reading zip archive: failed finding central directory" },
        { "empty file", [] { return new Bytes(std::string()); }, ModelChecker::Limits {},
          "TenzBackend: PytorchStreamReader failed reading zip archive: not a ZIP archive" },
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's allocator ends the process when the address-space limit refuses it.
        { "memory limit", [] { return new Bytes(memory_hog()); }, limits(4096, 5, 20000),
          "TenzBackend: the file needs more than 4096 MB of memory in the model checker (TENZ_CHECK_MEMORY_MB)" },
#endif
        { "CPU limit", [] { return new Bytes(endless_listing()); }, limits(4096, 1, 30000),
          "TenzBackend: the file used more than 1 s of CPU time in the model checker (TENZ_CHECK_CPU_SECONDS)" },
        { "timeout", [] { return new Bytes(endless_listing()); }, limits(4096, 60, 500),
          "TenzBackend: the model checker stopped the file after 0.50 s (TENZ_CHECK_TIMEOUT_SECONDS): loading and "
          "testing it took too long" },
    };
    for (const RefusalCase& c : cases) {
        ModelChecker checker(TENZ_CHECKER_PROGRAM, c.limits);
        const std::unique_ptr<Bytes> bytes(c.bytes());
        const ModelChecker::Verdict verdict = bytes->check(checker);
        EXPECT_FALSE(verdict.passed) << c.label;
        EXPECT_EQ(verdict.reason, c.reason) << c.label;
        EXPECT_TRUE(verdict.warnings.empty()) << c.label;
        const pid_t before = checker.pid();
        EXPECT_TRUE(Bytes(passthrough()).check(checker).passed) << c.label;
        EXPECT_EQ(checker.pid(), before) << c.label << ": the checker itself had to be restarted";
    }
}

TEST(ModelChecker, RestartsACheckerThatDied) {
    ModelChecker checker(TENZ_CHECKER_PROGRAM, ModelChecker::Limits {});
    ASSERT_TRUE(Bytes(passthrough()).check(checker).passed);
    const pid_t first = checker.pid();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Reaped by the checker's owner only: still a zombie until then, so the pid is not reused.
    const ModelChecker::Verdict verdict = Bytes(passthrough()).check(checker);
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_NE(checker.pid(), first);
}

TEST(ModelChecker, AMissingProgramIsSaidOnceAndRefusesEveryFile) {
    ModelChecker checker("/nonexistent/tenz_checker", ModelChecker::Limits {});
    const ModelChecker::Verdict first = Bytes(passthrough()).check(checker);
    EXPECT_FALSE(first.passed);
    EXPECT_EQ(first.reason,
              "TenzBackend: the model checker /nonexistent/tenz_checker is missing (No such file or directory); model "
              "files are not loaded unchecked (TENZ_TRUST_MODELS=1 loads them without the check)");
    const ModelChecker::Verdict second = Bytes(passthrough()).check(checker);
    EXPECT_FALSE(second.passed);
    EXPECT_EQ(second.reason, "");
}

TEST(ModelChecker, AProgramThatCannotStartIsSaidOnce) {
    ModelChecker checker("/bin/false", ModelChecker::Limits {});
    const ModelChecker::Verdict verdict = Bytes(passthrough()).check(checker);
    EXPECT_FALSE(verdict.passed);
    EXPECT_EQ(verdict.reason,
              "TenzBackend: the model checker /bin/false could not start (it ended with status 1); "
              "model files are not loaded unchecked (TENZ_TRUST_MODELS=1 loads them without the check)");
    EXPECT_EQ(checker.pid(), -1);
}

TEST(ModelChecker, InheritsOnlyItsStandardStreamsAndSocket) {
    // A descriptor of the server's without close-on-exec, as a careless library might leave one.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ModelChecker checker(TENZ_CHECKER_PROGRAM, ModelChecker::Limits {});
    ASSERT_TRUE(Bytes(passthrough()).check(checker).passed);
    std::vector<std::string> open_fds;
    DIR* folder = opendir(("/proc/" + std::to_string(checker.pid()) + "/fd").c_str());
    ASSERT_NE(folder, nullptr);
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            open_fds.push_back(entry->d_name);
    closedir(folder);
    close(leaked);
    std::sort(open_fds.begin(), open_fds.end());
    EXPECT_EQ(open_fds, (std::vector<std::string> { "0", "1", "2", "3" }));
}

} // namespace
