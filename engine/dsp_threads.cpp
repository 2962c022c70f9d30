/*
 * Reads the affinity masks of the process's threads and works out whether those pinned to a single
 * core leave the workers any core. process_cores and pinned_thread_cores gather the two lists,
 * plan_beside_dsp_threads compares them without a system call, and describe_cores turns a list
 * into text. Nothing is kept between calls, so a result is a snapshot.
 */
#include "engine/dsp_threads.hpp"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace tenz_engine {

namespace {
std::vector<int> cores_of(const cpu_set_t& set) {
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cores.push_back(cpu);
    return cores;
}

bool read_mask(int tid, cpu_set_t& set) {
    CPU_ZERO(&set);
    return sched_getaffinity(tid, sizeof set, &set) == 0;
}

// If the thread has ended, the name stays empty and the answer is false.
bool ours(int tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("tenz-", 0) == 0;
}
} // namespace

DspThreadPlan plan_beside_dsp_threads(const std::vector<int>& allowed, const std::vector<int>& pinned) {
    DspThreadPlan plan;
    plan.dsp_threads = static_cast<int>(pinned.size());
    // The set sorts and drops duplicates: pinned {3, 1, 3} counts three threads but gives cores
    // {1, 3}.
    const std::set<int> taken(pinned.begin(), pinned.end());
    plan.dsp_cores.assign(taken.begin(), taken.end());
    // One pinned thread is an audio thread alone, which runs every unit in turn: no ParGroup to run.
    if (plan.dsp_threads < 2 || allowed.empty())
        return plan;
    // Cores 0-3 allowed and all pinned: crowded, suggesting 2. With core 3 unpinned it is not, and
    // the suggestion stays 0. all_of is true for an empty list, hence the return above.
    plan.crowded = std::all_of(allowed.begin(), allowed.end(), [&](int core) { return taken.count(core) > 0; });
    if (plan.crowded)
        plan.suggested_threads = std::max(1, static_cast<int>(allowed.size()) / 2);
    return plan;
}

std::vector<int> process_cores() {
    cpu_set_t set;
    if (!read_mask(getpid(), set))
        return {};
    return cores_of(set);
}

std::vector<int> pinned_thread_cores() {
    std::vector<int> pinned;
    if (process_cores().size() < 2)
        return pinned; // a process on one core pins every thread alike: none is the server's doing
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return pinned;
    while (const dirent* entry = readdir(tasks)) {
        // "." and ".." become 0 and are skipped below, as is a thread that ended since the listing
        // and whose mask can't be read.
        const int tid = std::atoi(entry->d_name);
        cpu_set_t set;
        if (tid <= 0 || !read_mask(tid, set) || CPU_COUNT(&set) != 1 || ours(tid))
            continue;
        pinned.push_back(cores_of(set).front());
    }
    closedir(tasks);
    return pinned;
}

std::string describe_cores(const std::vector<int>& cores) {
    std::string text;
    for (size_t k = 0; k < cores.size();) {
        size_t end = k;
        // Extends the run while cores are consecutive, so the list must be ascending: {2, 5, 6, 7}
        // gives "2,5-7".
        while (end + 1 < cores.size() && cores[end + 1] == cores[end] + 1)
            ++end;
        text += (text.empty() ? "" : ",") + std::to_string(cores[k]);
        if (end > k)
            text += "-" + std::to_string(cores[end]);
        k = end + 1;
    }
    return text;
}

} // namespace tenz_engine
