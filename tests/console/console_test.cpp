// The console layer: every line on its own stream and in the order given, whichever way it came
// in, and a flood cut down to the rate limit with a summary of what was held back.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.hpp"

namespace {

using tenz_console::Console;
using tenz_console::RateLimit;
using tenz_console::Stream;

// What each sink received, in order, its name before the text. The console calls its sinks under
// its lock, one at a time.
std::vector<std::string> written;
void post_now(const char* text) { written.push_back(std::string("now:") + text); }
void post_queued(const char* text) { written.push_back(std::string("queued:") + text); }
void out(const char* text) { written.push_back(std::string("out:") + text); }
void err(const char* text) { written.push_back(std::string("err:") + text); }

constexpr int64_t second = 1000000000;
const std::string not_found = "TenzBackend: model 5 not found\n";

std::unique_ptr<Console> make_console(RateLimit::Rule rule = RateLimit::Rule()) {
    written.clear();
    return std::make_unique<Console>(Console::Sinks { &post_now, &post_queued, &out, &err }, rule);
}

std::vector<std::string> take() { return std::exchange(written, {}); }

std::vector<std::string> repeated(const std::string& line, size_t times) {
    return std::vector<std::string>(times, line);
}

TEST(ConsoleLayer, QueuedLinesGoOutBeforeALinePrintedAfterThemEachOnItsStream) {
    auto console = make_console();
    console->post(Stream::err, "TenzBackend: from a worker %d\n", 1);
    console->post(Stream::post, "TenzBackend: from the audio thread\n");
    console->print(Stream::out, "- idx: 0\n  modelPath: /m/gain.ts\n");
    console->printf(Stream::post, "TenzBackend: loaded %s\n", "/m/gain.ts");
    console->post(Stream::post, "TenzBackend: later\n");
    EXPECT_EQ(take(),
              (std::vector<std::string> {
                  "err:TenzBackend: from a worker 1\n", "queued:TenzBackend: from the audio thread\n",
                  "out:- idx: 0\n  modelPath: /m/gain.ts\n", "now:TenzBackend: loaded /m/gain.ts\n" }));
    console->tick(tenz_console::console_clock_ns());
    EXPECT_EQ(take(), std::vector<std::string> { "queued:TenzBackend: later\n" });
}

// The audio thread of 100 units that name a missing model: ten lines, then one that counts the
// rest when the window ends; other lines go on meanwhile, and a new window prints the line again.
TEST(ConsoleLayer, AFloodOfOneLineIsHeldBackAndCountedOnceItsWindowEnds) {
    auto console = make_console();
    const int64_t start = tenz_console::console_clock_ns();
    for (int k = 0; k < 100; ++k)
        ASSERT_TRUE(console->post(Stream::post, "%s", not_found.c_str()));
    console->post(Stream::err, "TenzBackend: can't open /m/x.ts: No such file or directory\n");
    console->tick(start);
    std::vector<std::string> expected = repeated("queued:" + not_found, 10);
    expected.push_back("err:TenzBackend: can't open /m/x.ts: No such file or directory\n");
    EXPECT_EQ(take(), expected);

    for (int k = 0; k < 5; ++k)
        console->post(Stream::post, "%s", not_found.c_str());
    console->tick(start + second / 2);
    EXPECT_EQ(take(), std::vector<std::string> {});
    console->tick(start + second);
    EXPECT_EQ(take(),
              std::vector<std::string> {
                  "queued:TenzBackend: 95 more lines like this suppressed: TenzBackend: model 5 not found\n" });

    console->post(Stream::post, "%s", not_found.c_str());
    console->tick(start + second + 1);
    EXPECT_EQ(take(), std::vector<std::string> { "queued:" + not_found });
}

// Different lines in a burst: the window's first line_limit go out, the rest are counted per
// stream in one line each.
TEST(ConsoleLayer, TooManyDifferentLinesAreCountedPerStream) {
    RateLimit::Rule rule;
    rule.line_limit = 20;
    auto console = make_console(rule);
    const int64_t start = tenz_console::console_clock_ns();
    for (int k = 0; k < 30; ++k) {
        console->post(Stream::post, "TenzBackend: method forward dropped 1 buffer so far (model 0, node %d)\n", k);
        console->post(Stream::err, "TenzBackend: reason %d\n", k);
    }
    console->tick(start);
    std::vector<std::string> lines = take();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[18], "queued:TenzBackend: method forward dropped 1 buffer so far (model 0, node 9)\n");
    EXPECT_EQ(lines[19], "err:TenzBackend: reason 9\n");
    console->tick(start + second);
    EXPECT_EQ(take(),
              (std::vector<std::string> { "queued:TenzBackend: 20 more lines suppressed (too many at once)\n",
                                          "err:TenzBackend: 20 more lines suppressed (too many at once)\n" }));
}

// Lines printed at once answer commands (a script reloading a model waits for each "loaded"): never
// held back, nor counted against the queue's window.
TEST(ConsoleLayer, LinesPrintedAtOnceAreNeverHeldBack) {
    RateLimit::Rule rule;
    rule.same_limit = 2;
    auto console = make_console(rule);
    for (int k = 0; k < 5; ++k)
        console->print(Stream::post, "TenzBackend: loaded /m/gain.ts\n");
    for (int k = 0; k < 3; ++k)
        console->post(Stream::post, "TenzBackend: loaded /m/gain.ts\n");
    console->flush();
    std::vector<std::string> expected = repeated("now:TenzBackend: loaded /m/gain.ts\n", 5);
    expected.push_back("queued:TenzBackend: loaded /m/gain.ts\n");
    expected.push_back("queued:TenzBackend: loaded /m/gain.ts\n");
    expected.push_back("queued:TenzBackend: 1 more line like this suppressed: TenzBackend: loaded /m/gain.ts\n");
    EXPECT_EQ(take(), expected);
}

// The failure log has no thread of its own: the printer's rounds print its first lines at once and
// its counts once a round.
TEST(ConsoleLayer, ThePrintersRoundsPrintTheFailureLog) {
    auto console = make_console();
    int model = 0;
    const std::string what = "TenzBackend: method forward failed";
    for (int k = 0; k < 5; ++k)
        console->failures().report(&model, what, what + ": ValueError: boom");
    EXPECT_EQ(take(), std::vector<std::string> {});
    const int64_t start = tenz_console::console_clock_ns();
    console->tick(start);
    EXPECT_EQ(take(), std::vector<std::string> { "err:" + what + ": ValueError: boom\n" });
    console->failures().report(&model, what, "not printed");
    console->tick(start + Console::failure_round_ns / 2);
    EXPECT_EQ(take(), std::vector<std::string> {});
    console->tick(start + Console::failure_round_ns);
    EXPECT_EQ(take(), std::vector<std::string> { "err:" + what + " 5 more times\n" });
}

// Posters on several threads, a thread printing at once and a printer: every line once and whole,
// each thread's in its own order (run under the thread sanitizer too).
TEST(ConsoleLayer, ConcurrentPostersAndPrintersKeepEachThreadsOrder) {
    RateLimit::Rule rule;
    rule.line_limit = 1 << 30;
    auto console = make_console(rule);
    constexpr int posters = 3, each = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int k = 0; k < each; ++k)
                // A full queue is the printer's lag, not a loss to allow here: try again.
                while (!console->post(Stream::post, "%d %d\n", p, k))
                    std::this_thread::yield();
        });
    threads.emplace_back([&] {
        for (int k = 0; k < each; ++k)
            console->printf(Stream::out, "%d %d\n", posters, k);
    });
    std::atomic<bool> done { false };
    std::thread printer([&] {
        while (!done.load())
            console->tick(tenz_console::console_clock_ns());
    });
    for (auto& thread : threads)
        thread.join();
    done = true;
    printer.join();
    console->flush();
    std::vector<int> next(posters + 1, 0);
    size_t whole = 0;
    for (const std::string& line : take()) {
        int p = -1, k = -1;
        if (line.find("TenzBackend: ") != std::string::npos)
            continue; // the drops of the retries above
        ASSERT_EQ(std::sscanf(line.c_str() + line.find(':') + 1, "%d %d\n", &p, &k), 2) << line;
        ASSERT_EQ(k, next[p]++) << line;
        ++whole;
    }
    EXPECT_EQ(whole, static_cast<size_t>((posters + 1) * each));
}

} // namespace
