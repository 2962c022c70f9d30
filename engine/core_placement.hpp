#pragma once
// Which cores the workers run on beside a server that pins its own audio threads. supernova runs
// units on a pool of DSP threads (its `-T`), each pinned to a core of its own: in a ParGroup every
// one of them must get its core at every block, and a worker busy on that core holds the whole
// block up. So the workers keep off those cores when others are left, and when none is left the
// console says how to leave some. A server that pins at most one thread (scsynth, supernova -T 1)
// keeps its units on one thread, as in a plain Group, and the workers stay where they were.
#include <string>
#include <vector>

namespace tenz_engine {

struct CorePlan {
    int dsp_threads = 0; // the server's threads pinned to a core of their own
    std::vector<int> dsp_cores; // their cores, ascending
    // Where the workers go; empty: they stay on every core the process may use.
    std::vector<int> worker_cores;
    // The DSP threads cover every core the workers may use: nowhere to go.
    bool crowded = false;
    // The `-T` to suggest then: half the cores the process may use, at least one (on two cores
    // the audio thread alone, whose ParGroups then run like Groups, and a core for the workers).
    int suggested_threads = 0;
};

// The plan for workers allowed on `allowed` cores beside threads pinned to `pinned` (one core per
// pinned thread, in any order). Any thread.
CorePlan plan_worker_cores(const std::vector<int>& allowed, const std::vector<int>& pinned);
// The cores the process may use (its main thread's mask), ascending. Any thread; a system call.
std::vector<int> process_cores();
// The core of each thread of this process that is pinned to one core while the process may use
// more, leaving out the plug-in's own threads (named "tenz-"). Non-real-time thread: reads /proc.
std::vector<int> pinned_thread_cores();
// Restricts thread `tid` to `cores`. Non-real-time thread; false when the system refused.
bool pin_thread(int tid, const std::vector<int>& cores);
// "0-3", "2,5-7": a list of cores for the console.
std::string describe_cores(const std::vector<int>& cores);

} // namespace tenz_engine
