// Repeated failures: one line with the reason, then counts per interval, per owner and kind.
#include "console/failure_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A log whose lines the test reads, exactly when it drains or summarises.
struct CapturedLog {
    // Draining first hands the reported first lines to the callback, so the text taken holds them;
    // repeats stay counted until a summary, a forget or a flush.
    std::string take_first_lines() {
        log.drain();
        return take();
    }
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        // The exchange leaves the buffer empty, so each take returns only what was written since
        // the one before.
        return std::exchange(lines, std::string());
    }

    std::mutex mutex;
    std::string lines;
    // Declared last, so it is built after the mutex and the string its callback uses and destroyed
    // before them.
    FailureLog log { [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines += line;
    } };
};

const std::string forward = "TenzBackend: method forward failed";
const std::string crush = "TenzBackend: method crush failed";
// Only the addresses matter: they stand for two owners, and the values are never read here.
int model_a, model_b;

TEST(FailureLog, PrintsTheFirstFailureThenCountsRepeatsPerRound) {
    CapturedLog captured;
    // The reasons differ in their number but the kind is the same, so report 0 is printed and the
    // other 312 are only counted.
    for (int i = 0; i < 313; ++i)
        captured.log.report(&model_a, forward, forward + ": ValueError: boom " + std::to_string(i));
    EXPECT_EQ(captured.take_first_lines(), forward + ": ValueError: boom 0\n");
    captured.log.summarise();
    EXPECT_EQ(captured.take(), forward + " 312 more times\n");
    // The round before had failures, so this kind is still open: the text is discarded and the
    // report counts as 1, with "time" in the singular.
    captured.log.report(&model_a, forward, "not printed");
    captured.log.summarise();
    EXPECT_EQ(captured.take(), forward + " 1 more time\n");
    // A round without failures ends the kind quietly; its next failure is printed whole again.
    captured.log.summarise();
    EXPECT_EQ(captured.take(), "");
    captured.log.report(&model_a, forward, forward + ": again");
    EXPECT_EQ(captured.take_first_lines(), forward + ": again\n");
}

TEST(FailureLog, KindsOfDifferentOwnersAndMethodsAreCountedApart) {
    CapturedLog captured;
    captured.log.report(&model_a, forward, "a forward");
    captured.log.report(&model_b, forward, "b forward");
    captured.log.report(&model_a, crush, "a crush");
    captured.log.report(&model_a, crush, "a crush");
    captured.log.report(&model_b, forward, "b forward");
    captured.log.report(&model_b, forward, "b forward");
    // No drain comes first, so the summary must also print the waiting first lines, each kind's
    // count right after its own. The first kind was reported once and gets no count line.
    captured.log.summarise();
    EXPECT_EQ(captured.take(),
              "a forward\nb forward\n" + forward + " 2 more times\na crush\n" + crush + " 1 more time\n");
}

TEST(FailureLog, ForgettingAnOwnerPrintsItsCountsAndStartsAfresh) {
    CapturedLog captured;
    captured.log.report(&model_a, forward, "old model");
    captured.log.report(&model_a, forward, "old model");
    captured.log.report(&model_b, forward, "other model");
    EXPECT_EQ(captured.take_first_lines(), "old model\nother model\n");
    captured.log.forget(&model_a);
    EXPECT_EQ(captured.take(), forward + " 1 more time\n");
    captured.log.report(&model_a, forward, "new model");
    // The second owner was not forgotten, so this is a repeat and only adds to its count, while
    // the same method of the forgotten owner is printed whole again.
    captured.log.report(&model_b, forward, "other model");
    captured.log.flush();
    EXPECT_EQ(captured.take(), forward + " 1 more time\nnew model\n");
}

// Reports from several threads at once lose no count (run under the thread sanitizer too).
TEST(FailureLog, CountsReportsFromManyThreads) {
    CapturedLog captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // 4 threads of 1000 reports make 4000: one is printed and 3999 counted. All pass the
            // same text, so it does not matter which thread comes first.
            for (int i = 0; i < 1000; ++i)
                captured.log.report(&model_a, forward, "first");
        });
    for (std::thread& thread : threads)
        thread.join();
    // Flushing only after the joins means every report has been made before the counts are read.
    captured.log.flush();
    EXPECT_EQ(captured.take(), "first\n" + forward + " 3999 more times\n");
}

} // namespace
