// The console queue: order, a full queue that drops and says how many, and posters on many
// threads at once, none of whose messages may be lost or torn while the queue has room.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/console_queue.hpp"

namespace {

using tenz_engine::ConsoleQueue;

std::vector<std::string> printed;
void collect(const char* text) { printed.emplace_back(text); }

TEST(ConsoleQueue, PrintsInOrderAndCutsLongTextsAtALineEnd) {
    printed.clear();
    auto queue = std::make_unique<ConsoleQueue>();
    ASSERT_TRUE(queue->post("first %d\n", 1));
    ASSERT_TRUE(queue->post("%s", std::string(1000, 'x').c_str()));
    ASSERT_TRUE(queue->post("third\n"));
    EXPECT_EQ(queue->drain(&collect), 3u);
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[0], "first 1\n");
    EXPECT_EQ(printed[1], std::string(ConsoleQueue::text_size - 2, 'x') + "\n");
    EXPECT_EQ(printed[2], "third\n");
    EXPECT_EQ(queue->drain(&collect), 0u);
}

TEST(ConsoleQueue, AFullQueueDropsNewMessagesAndSaysHowManyOnce) {
    printed.clear();
    auto queue = std::make_unique<ConsoleQueue>();
    for (size_t k = 0; k < ConsoleQueue::slot_count; ++k)
        ASSERT_TRUE(queue->post("%zu\n", k));
    EXPECT_FALSE(queue->post("lost\n"));
    EXPECT_FALSE(queue->post("lost\n"));
    EXPECT_EQ(queue->drain(&collect), ConsoleQueue::slot_count);
    ASSERT_EQ(printed.size(), ConsoleQueue::slot_count + 1);
    EXPECT_EQ(printed.front(), "0\n");
    EXPECT_EQ(printed.back(), "TenzBackend: 2 console messages dropped (too many at once)\n");
    // Room again, and the drop is not reported twice.
    printed.clear();
    EXPECT_TRUE(queue->post("again\n"));
    queue->drain(&collect);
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
                while (!queue->post("%d %d\n", p, k))
                    std::this_thread::yield();
        });
    size_t drained = 0;
    while (drained < static_cast<size_t>(posters * each))
        drained += queue->drain(&collect);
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
