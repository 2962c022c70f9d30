// LibTorch's intra-op threads: the process's count reaches threads started after it, and a worker
// that sets up its own count gets it on its own thread (OpenMP counts per calling thread) with its
// team named and scheduled as the worker is.
#include <ATen/Parallel.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "backend/intra_op_threads.hpp"

namespace {

int threads_seen_by_a_new_thread() {
    int seen = 0;
    std::thread worker([&] { seen = intra_op_threads(); });
    worker.join();
    return seen;
}

// The ids of this process's threads called `name`.
std::vector<int> threads_named(const std::string& name) {
    std::vector<int> found;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string each;
        std::getline(comm, each);
        if (each == name)
            found.push_back(std::stoi(entry->d_name));
    }
    if (tasks)
        closedir(tasks);
    return found;
}

TEST(IntraOpThreads, TheSettingReachesThreadsStartedAfterIt) {
    for (int threads : { 3, 1 }) {
        set_intra_op_threads(threads);
        EXPECT_EQ(threads_seen_by_a_new_thread(), threads);
        EXPECT_EQ(intra_op_threads(), threads);
    }
}

TEST(IntraOpThreads, AWorkerSetsItsOwnCountAndPassesItsSchedulingToItsTeam) {
    set_intra_op_threads(1);
    tenz_engine::Scheduling background = tenz_engine::ordinary_scheduling();
    background.nice = std::min(19, background.nice + 7);
    int seen = 0;
    std::vector<int> team;
    std::vector<tenz_engine::Scheduling> got;
    std::thread worker([&] {
        set_up_worker_intra_op_threads(3, background);
        seen = intra_op_threads();
        // Read while the worker lives: its team ends with it.
        team = threads_named("tenz-intra-op");
        for (int tid : team) {
            tenz_engine::Scheduling each;
            if (tenz_engine::read_scheduling(tid, each))
                got.push_back(each);
        }
    });
    worker.join();
    EXPECT_EQ(seen, 3);
    // OpenMP keeps the team for the worker's next parallel region: two threads beside the worker.
    ASSERT_EQ(team.size(), 2u);
    ASSERT_EQ(got.size(), 2u);
    for (const tenz_engine::Scheduling& each : got)
        EXPECT_TRUE(each == background) << each.describe();
}

} // namespace
