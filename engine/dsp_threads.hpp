#pragma once
// supernova's DSP threads against the cores the workers may use. supernova runs units on a pool of
// `-T` DSP threads, each pinned to a core of its own, and wakes every one of them at every block
// that has a ParGroup to run: with a thread on every core (its default) that costs the audio
// thread most, and every core the workers could use has a DSP thread on it. Measured beside plain
// synths, TenzUGens in a ParGroup cost what plain synths do at every `-T`, and keeping the workers
// off the DSP threads' cores gained nothing while it left them fewer cores (they dropped buffers
// where they had not), so the workers stay where they are and the console says when `-T` leaves
// them no core of their own. A server that pins at most one thread (scsynth, supernova -T 1) runs
// its units one after another: nothing to say.
#include <string>
#include <vector>

namespace tenz_engine {

struct DspThreadPlan {
    int dsp_threads = 0; // the server's threads pinned to a core of their own
    std::vector<int> dsp_cores; // their cores, ascending
    // The DSP threads cover every core the workers may use.
    bool crowded = false;
    // The `-T` to suggest then: half the cores the process may use, at least one (on two cores
    // the audio thread alone, whose ParGroups then run like Groups, and a core for the workers).
    int suggested_threads = 0;
};

// The plan for workers allowed on `allowed` cores beside threads pinned to `pinned` (one core per
// pinned thread, in any order). Any thread.
DspThreadPlan plan_beside_dsp_threads(const std::vector<int>& allowed, const std::vector<int>& pinned);
// The cores the process may use (its main thread's mask), ascending. Any thread; a system call.
std::vector<int> process_cores();
// The core of each thread of this process that is pinned to one core while the process may use
// more, leaving out the plug-in's own threads (named "tenz-"). Non-real-time thread: reads /proc.
std::vector<int> pinned_thread_cores();
// "0-3", "2,5-7": a list of cores for the console.
std::string describe_cores(const std::vector<int>& cores);

} // namespace tenz_engine
