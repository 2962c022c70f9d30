// The model checker as the server runs it: a real tenz_checker process, a child per file, limits,
// restarts, and what the server gets to print.
#include "loader/model_bytes.hpp"
#include "loader/model_checker.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/scratch_folder.hpp"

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

// A file's bytes as the server hands them over.
class Bytes {
public:
    explicit Bytes(const std::string& path) {
        std::string error;
        EXPECT_TRUE(bytes.read(path, error)) << error;
    }
    ModelChecker::Verdict check(ModelChecker& checker) const { return checker.check(bytes.fd(), bytes.size()); }

private:
    ModelBytes bytes;
};

// The bytes of a file that is not a model.
Bytes* text_file(const std::string& text) {
    ScratchFolder folder;
    const std::string path = folder.file("model.pt");
    std::ofstream(path, std::ios::binary) << text;
    return new Bytes(path);
}

// The bytes of a model of the set.
Bytes* model(const std::string& name) { return new Bytes(backend_model(name)); }

// The identity model: a file every check passes.
std::string passthrough() { return backend_model("identity"); }

ModelChecker::Limits limits(uint32_t memory_mb, uint32_t cpu_seconds, uint32_t timeout_ms) {
    ModelChecker::Limits result;
    result.memory_mb = memory_mb;
    result.cpu_seconds = cpu_seconds;
    result.timeout_ms = timeout_ms;
    return result;
}

TEST(ModelChecker, PassesAWorkingModelWithTheWarningsOfItsTestCalls) {
    // listed_ghost lists ghost, with ghost_params, but does not define it.
    ModelChecker checker(TENZ_CHECKER_PROGRAM, ModelChecker::Limits {});
    const ModelChecker::Verdict verdict = Bytes(backend_model("listed_ghost")).check(checker);
    EXPECT_TRUE(verdict.passed) << verdict.reason;
    EXPECT_EQ(verdict.reason, "");
    EXPECT_EQ(verdict.warnings,
              std::vector<std::string> {
                  "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out" });
}

struct RefusalCase {
    const char* label;
    std::function<Bytes*()> bytes;
    ModelChecker::Limits limits;
    const char* reason;
};

// One checker for all cases: a refusal must leave it ready for the next file.
TEST(ModelChecker, RefusesEachBadFileWithOneLineAndStaysUsable) {
    const RefusalCase cases[]
        = { { "not an archive", [] { return text_file("not a TorchScript archive"); }, ModelChecker::Limits {},
              "TenzBackend: PytorchStreamReader failed reading zip archive: failed finding central directory" },
            { "empty file", [] { return text_file(""); }, ModelChecker::Limits {},
              "TenzBackend: PytorchStreamReader failed reading zip archive: not a ZIP archive" },
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
            // memory_hog's forward asks for 32 GB. A sanitizer's allocator ends the process when the
            // address-space limit refuses it.
            { "memory limit", [] { return model("memory_hog"); }, limits(4096, 5, 20000),
              "TenzBackend: the file needs more than 4096 MB of memory in the model checker (TENZ_CHECK_MEMORY_MB)" },
#endif
            // endless_listing's get_methods never returns: the registry's first call into a loaded model.
            { "CPU limit", [] { return model("endless_listing"); }, limits(4096, 1, 30000),
              "TenzBackend: the file used more than 1 s of CPU time in the model checker (TENZ_CHECK_CPU_SECONDS)" },
            { "timeout", [] { return model("endless_listing"); }, limits(4096, 60, 500),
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
