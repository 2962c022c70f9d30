// The console queue: order, a full queue that drops and says how many, and posters on many
// threads at once, none of whose messages may be lost or torn while the queue has room.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/console_queue.hpp"

namespace {

using tenz_console::ConsoleQueue;
using tenz_console::Stream;

std::vector<std::string> printed;
std::vector<Stream> streams;
void collect(Stream stream, const char* text, void*) {
    printed.emplace_back(text);
    streams.push_back(stream);
}

TEST(ConsoleQueue, PrintsInOrderOnEachLinesStreamAndCutsLongTextsAtALineEnd) {
    printed.clear();
    streams.clear();
    auto queue = std::make_unique<ConsoleQueue>();
    ASSERT_TRUE(queue->post(Stream::err, "first %d\n", 1));
    ASSERT_TRUE(queue->post(Stream::post, "%s", std::string(1000, 'x').c_str()));
    ASSERT_TRUE(queue->post(Stream::out, "third\n"));
    EXPECT_EQ(queue->drain(&collect, nullptr), 3u);
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], "first 1\n");
    EXPECT_EQ(printed[1], std::string(ConsoleQueue::text_size - 2, 'x') + "\n");
    EXPECT_EQ(printed[2], "third\n");
    EXPECT_EQ(streams, (std::vector<Stream> { Stream::err, Stream::post, Stream::out }));
    EXPECT_EQ(queue->drain(&collect, nullptr), 0u);
}

TEST(ConsoleQueue, AFullQueueDropsNewMessagesAndSaysHowManyOnce) {
    printed.clear();
    auto queue = std::make_unique<ConsoleQueue>();
    for (size_t k = 0; k < ConsoleQueue::slot_count; ++k)
        ASSERT_TRUE(queue->post(Stream::post, "%zu\n", k));
    EXPECT_FALSE(queue->post(Stream::post, "lost\n"));
    EXPECT_FALSE(queue->post(Stream::post, "lost\n"));
    EXPECT_EQ(queue->drain(&collect, nullptr), ConsoleQueue::slot_count);
    ASSERT_EQ(printed.size(), ConsoleQueue::slot_count + 1);
    EXPECT_EQ(printed.front(), "0\n");
    EXPECT_EQ(printed.back(), "TenzBackend: 2 console messages dropped (too many at once)\n");
    // Room again, and the drop is not reported twice.
    printed.clear();
    EXPECT_TRUE(queue->post(Stream::post, "again\n"));
    queue->drain(&collect, nullptr);
    EXPECT_EQ(printed, std::vector<std::string> { "again\n" });
}

TEST(ConsoleQueue, ConcurrentPostersLoseNothingWhileAPrinterDrains) {
    printed.clear();
    auto queue = std::make_unique<ConsoleQueue>();
    constexpr int posters = 4, each = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            for (int k = 0; k < each; ++k)
                // A full queue is the printer's lag, not a loss to allow here: try again.
                while (!queue->post(Stream::post, "%d %d\n", p, k))
                    std::this_thread::yield();
        });
    size_t drained = 0;
    while (drained < static_cast<size_t>(posters * each))
        drained += queue->drain(&collect, nullptr);
    for (auto& t : threads)
        t.join();
    // Every message once and whole, each poster's in its own order.
    std::vector<int> next(posters, 0);
    size_t whole = 0;
    for (const std::string& line : printed) {
        int p = -1, k = -1;
        if (line.rfind("TenzBackend: ", 0) == 0)
            continue; // the drops of the retries above
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d\n", &p, &k), 2) << line;
        ASSERT_EQ(k, next[p]++) << line;
        ++whole;
    }
    EXPECT_EQ(whole, static_cast<size_t>(posters * each));
}

} // namespace
