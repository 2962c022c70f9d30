// The thread policy's defaults per machine size and what TENZ_THREAD_POLICY may change.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/thread_policy.hpp"
#include "tests/host/param_names.hpp"

namespace {

using tenz_engine::ThreadPolicy;

struct PolicyCase {
    const char* text;
    int cores;
    int intra_op;
    int offline_intra_op;
    int workers;
    bool keep_heap;
    const char* problems;
    int wait_ms = 0;
    int heaps = 0;
};

class PolicyText : public ::testing::TestWithParam<PolicyCase> { };

TEST_P(PolicyText, OverridesTheDefaultsWordByWord) {
    const PolicyCase& c = GetParam();
    std::string problems;
    const ThreadPolicy policy = ThreadPolicy::from_text(c.text, c.cores, problems);
    EXPECT_EQ(policy.intra_op_threads, c.intra_op);
    EXPECT_EQ(policy.offline_intra_op_threads, c.offline_intra_op);
    EXPECT_EQ(policy.workers, c.workers);
    EXPECT_EQ(policy.keep_heap, c.keep_heap);
    EXPECT_EQ(policy.wait_ms, c.wait_ms);
    EXPECT_EQ(policy.heaps, c.heaps);
    EXPECT_EQ(problems, c.problems);
}

INSTANTIATE_TEST_SUITE_P(ThreadPolicy, PolicyText,
                         ::testing::Values(
                             // A worker per core, one intra-op thread in real time and one for two
                             // cores offline, up to 4.
                             PolicyCase { nullptr, 6, 1, 3, 6, true, "" },
                             PolicyCase { nullptr, 1, 1, 1, 2, true, "" }, // at least two workers
                             PolicyCase { nullptr, 200, 1, 4, 32, true, "" }, // at most 32
                             PolicyCase { "intra_op=4,workers=3,heap=trim", 8, 4, 4, 3, false, "" },
                             PolicyCase { "workers=1", 8, 1, 4, 1, true, "" },
                             PolicyCase { "intra_op=0,workers=x,heap=maybe,speed=11", 8, 1, 4, 8, true,
                                          "intra_op=0, workers=x, heap=maybe, speed=11" },
                             PolicyCase { ",,intra_op=2,", 4, 2, 2, 4, true, "" },
                             PolicyCase { "wait_ms=500", 4, 1, 2, 4, true, "", 500 },
                             PolicyCase { "wait_ms=0,wait_ms=20000", 4, 1, 2, 4, true, "wait_ms=0, wait_ms=20000" },
                             PolicyCase { "heaps=4", 4, 1, 2, 4, true, "", 0, 4 },
                             PolicyCase { "heaps=0,heaps=65,heaps=", 4, 1, 2, 4, true, "heaps=0, heaps=65, heaps=" }),
                         [](const ::testing::TestParamInfo<PolicyCase>& p) {
                             return tenz_test::param_name(p.index, p.param.text, p.param.cores);
                         });

TEST(ThreadPolicy, DescribesItselfOnOneLine) {
    ThreadPolicy policy;
    policy.workers = 4;
    EXPECT_EQ(policy.describe(),
              "TenzBackend: 4 workers below the audio thread, 1 intra-op thread, heap kept at its peak "
              "(TENZ_THREAD_POLICY)\n");
    policy.wait_ms = 250;
    EXPECT_EQ(policy.describe(),
              "TenzBackend: 4 workers below the audio thread, 1 intra-op thread, heap kept at its peak, a late "
              "worker waited for up to 250 ms (TENZ_THREAD_POLICY)\n");
    policy.wait_ms = 0;
    policy.offline_intra_op_threads = 2;
    EXPECT_EQ(policy.describe(),
              "TenzBackend: 4 workers below the audio thread, 1 intra-op thread in real time, 2 offline, heap kept "
              "at its peak (TENZ_THREAD_POLICY)\n");
    policy.offline_intra_op_threads = 1;
    policy.heaps = 4;
    EXPECT_EQ(policy.describe(),
              "TenzBackend: 4 workers below the audio thread, 1 intra-op thread, heap kept at its peak, threads "
              "sharing 4 heaps (TENZ_THREAD_POLICY)\n");
}

// glibc gives every new thread a heap of its own until it has eight per core; "heaps=N" makes the
// threads started after the policy share N. Checked in glibc's own account of its heaps, with every
// thread holding a block at the same time (a thread that has ended hands its heap on to the next).
TEST(HeapPolicy, ThreadsStartedAfterItShareTheHeapsItAllows) {
    std::string problems;
    const ThreadPolicy policy = ThreadPolicy::from_text("heaps=4", 4, problems);
    ASSERT_EQ(problems, "");
    tenz_engine::apply_heap_policy(policy);
    const int threads = 3 * policy.heaps;
    std::atomic<int> holding { 0 };
    std::atomic<bool> counted { false };
    std::vector<std::thread> started;
    for (int k = 0; k < threads; ++k)
        started.emplace_back([&] {
            // Volatile and written to: the compiler may otherwise drop a block nobody uses.
            char* volatile block = static_cast<char*>(std::malloc(4096));
            block[0] = 1;
            holding.fetch_add(1);
            while (!counted.load())
                std::this_thread::yield();
            std::free(block);
        });
    while (holding.load() < threads)
        std::this_thread::yield();
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    if (report) {
        malloc_info(0, report);
        std::fclose(report);
    }
    // The threads are let go before any assertion: a test that returned with them running would
    // end the whole program instead of failing.
    counted = true;
    for (std::thread& thread : started)
        thread.join();
    ASSERT_NE(report, nullptr);
    int heaps = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
        ++heaps;
    std::free(text);
    EXPECT_GE(heaps, 1);
    EXPECT_LE(heaps, policy.heaps);
}

} // namespace
