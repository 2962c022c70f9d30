// The plug-in sets LibTorch's intra-op threads once, at load, for every thread of the process:
// workers start later and must use the same number without setting it themselves.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend.hpp"

namespace {

int threads_seen_by_a_new_thread() {
    int seen = 0;
    std::thread worker([&] { seen = intra_op_threads(); });
    worker.join();
    return seen;
}

TEST(IntraOpThreads, TheSettingReachesThreadsStartedAfterIt) {
    for (int threads : { 3, 1 }) {
        set_intra_op_threads(threads);
        EXPECT_EQ(threads_seen_by_a_new_thread(), threads);
        EXPECT_EQ(intra_op_threads(), threads);
    }
}

} // namespace
