// Repeated failures: one line with the reason, then counts per interval, per owner and kind.
#include "backend/failure_log.hpp"
#include "tests/backend/captured_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

const std::string forward = "TenzBackend: method forward failed";
const std::string crush = "TenzBackend: method crush failed";
int model_a, model_b;

TEST(FailureLog, PrintsTheFirstFailureThenCountsRepeatsPerRound) {
    CapturedLog captured;
    for (int i = 0; i < 313; ++i)
        captured.log.report(&model_a, forward, forward + ": ValueError: boom " + std::to_string(i));
    EXPECT_EQ(captured.take_first_lines(), forward + ": ValueError: boom 0\n");
    captured.log.summarise();
    EXPECT_EQ(captured.take(), forward + " 312 more times\n");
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
    captured.log.report(&model_b, forward, "other model");
    captured.log.flush();
    EXPECT_EQ(captured.take(), forward + " 1 more time\nnew model\n");
}

// With its own thread, the first line comes without anyone draining, printed by that thread and
// not by the one that reported (the audio thread, in a server); the destructor prints the final
// count. The wait is for the thread to run at all, not a measure of its speed.
TEST(FailureLog, ItsThreadPrintsFirstLinesAndTheDestructorTheLastCount) {
    std::mutex mutex;
    std::string lines;
    std::vector<std::thread::id> printers;
    {
        FailureLog log(
            [&](const std::string& line) {
                std::lock_guard<std::mutex> lock(mutex);
                lines += line;
                printers.push_back(std::this_thread::get_id());
            },
            std::chrono::hours(1), true);
        log.report(&model_a, forward, "first");
        for (int tries = 0; tries < 2000; ++tries) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!lines.empty())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(lines, "first\n");
            ASSERT_EQ(printers.size(), 1u);
            EXPECT_NE(printers[0], std::this_thread::get_id());
        }
        log.report(&model_a, forward, "first");
        log.report(&model_a, forward, "first");
    }
    EXPECT_EQ(lines, "first\n" + forward + " 2 more times\n");
}

// Reports from several threads at once lose no count (run under the thread sanitizer too).
TEST(FailureLog, CountsReportsFromManyThreads) {
    CapturedLog captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                captured.log.report(&model_a, forward, "first");
        });
    for (std::thread& thread : threads)
        thread.join();
    captured.log.flush();
    EXPECT_EQ(captured.take(), "first\n" + forward + " 3999 more times\n");
}

} // namespace
