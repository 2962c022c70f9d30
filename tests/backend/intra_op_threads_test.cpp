// A unit's worker lives for one model buffer; its inference must not build an intra-op pool of
// its own, while other threads keep the parallelism they were given.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <thread>

#include "backend/backend.hpp"

namespace {

int threads_seen_by_a_fresh_thread(bool limited) {
    int seen = 0;
    std::thread worker([&] {
        if (limited)
            limit_intra_op_threads();
        else
            at::init_num_threads();
        seen = at::get_num_threads();
    });
    worker.join();
    return seen;
}

TEST(IntraOpThreads, AWorkerKeepsItsInferenceToItself) {
    // A thread that has run LibTorch before (as the server's threads have) keeps its pool size.
    at::get_num_threads();
    at::set_num_threads(4);
    ASSERT_EQ(threads_seen_by_a_fresh_thread(false), 4);
    EXPECT_EQ(threads_seen_by_a_fresh_thread(true), 1);
    EXPECT_EQ(at::get_num_threads(), 4);
}

} // namespace
