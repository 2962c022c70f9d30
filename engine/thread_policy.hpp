#pragma once
// How the plug-in uses the machine's threads and heap, decided once at plug-in load for the whole
// server process: LibTorch's intra-op threads (process-wide in LibTorch, and set before any model
// loads), how many workers run models, and whether the heap keeps its peak size.
//
// Defaults: one intra-op thread in real time (several units run side by side on their own workers;
// OpenMP teams of more threads than cores make every worker slow), and for an offline render,
// which runs one buffer at a time and has no audio thread to protect, as many as made a heavy
// model's renders fastest here (half the cores, up to 4); one worker per core, and a heap that
// keeps what inference used (glibc otherwise returns it to the kernel between calls and faults it
// in again at the next, a fifth of a small model's time). TENZ_THREAD_POLICY overrides them, for
// example "intra_op=4,workers=2,heap=trim". "wait_ms=N" makes a real-time unit wait up to N ms for
// a late worker instead of a quarter of a block: for a render that must not drop a buffer (a
// recording, a test of the latency) at the price of stalling the whole server while it waits.
// "fade_ms=N" sets the crossfade of a reload under playing units (0: switch at once). "heaps=N"
// makes the process's threads share N heaps (glibc's arenas) instead of one each: a long session
// with many workers then keeps less of their heaps' peaks and holes, and many voices playing at
// once wait for each other's allocations.
#include <string>

namespace tenz_engine {

struct ThreadPolicy {
    int intra_op_threads = 1; // in real time
    int offline_intra_op_threads = 1; // in an offline render
    int workers = 1;
    bool keep_heap = true;
    int wait_ms = 0; // 0: a quarter of the server's block
    // How long a playing unit crossfades from the old model to the new one at a reload; 0 switches
    // at once. Twenty milliseconds leave no click on material that a hard switch steps, and keep
    // the time both models run short.
    int fade_ms = 20;
    // The heaps the threads started from now on share; 0 leaves glibc's own rule (a heap per
    // thread, up to eight per core).
    int heaps = 0;

    // The defaults for this machine, then what `text` (TENZ_THREAD_POLICY's value, may be null)
    // overrides ("intra_op=N" sets both modes' counts). Words it cannot read are listed in `problems`. Any thread.
    static ThreadPolicy from_text(const char* text, int cores, std::string& problems);
    // One line for the console, ending in a line end.
    std::string describe() const;
};

// Applies the heap part of the policy to the process (glibc's mallopt). Non-real-time thread, at
// plug-in load.
void apply_heap_policy(const ThreadPolicy& policy);

} // namespace tenz_engine
