#pragma once
// Scheduling classes of the plug-in's threads. Every thread the plug-in starts chooses its own
// class when it starts instead of keeping what it inherited (a server booted from sclang runs its
// threads at real-time priority 1, while the audio thread of a JACK server without real-time
// rights is ordinary), and the workers are moved below the audio thread once it is known.
#include <string>

namespace tenz_engine {

struct Scheduling {
    int policy = 0; // SCHED_OTHER, SCHED_FIFO or SCHED_RR
    int priority = 0; // the real-time priority; 0 for an ordinary thread
    int nice = 0; // an ordinary thread's nice value

    bool real_time() const;
    // Orders threads by who runs first: any real-time thread before any ordinary one, a higher
    // real-time priority first, a lower nice value first.
    bool runs_before(const Scheduling& other) const;
    bool operator==(const Scheduling& other) const;
    // "real-time priority 9 (FIFO)" or "ordinary priority, nice 5", for the console.
    std::string describe() const;
};

// An ordinary worker's nice value above an ordinary audio thread's: enough that the audio thread
// wins a shared core (a nice step is about 1.25 times the share), while a worker still gets a fair
// part of a core beside the rest of the machine.
constexpr int worker_nice_step = 5;
// The console printer only prints for people: it stays behind everything.
constexpr int background_nice = 10;

// The scheduling of thread `tid` (0: the calling thread). Any thread; false when it has gone.
bool read_scheduling(int tid, Scheduling& out);
// Gives thread `tid` (0: the calling thread) that scheduling. Any non-real-time thread, or a
// thread at its own start; false when the system refused some part of it.
bool apply_scheduling(int tid, const Scheduling& scheduling);
// What the workers get beside an audio thread scheduled as `audio`: one real-time step below a
// real-time one where that step exists, ordinary otherwise; behind an ordinary one by the nice
// step. Any thread.
Scheduling worker_scheduling_below(const Scheduling& audio);
// Ordinary, at the nice value the calling thread's process runs at: where a worker starts, before
// any audio thread is known (a lower class never outranks it, and from there every placement is
// allowed without rights beyond those real-time priorities need).
Scheduling ordinary_scheduling();
// Names the calling thread, as `ps -L` and debuggers show it (at most 15 characters).
void name_this_thread(const char* name);
// Names the calling thread and gives it the background scheduling. A printing thread, at its start.
void start_background_thread(const char* name);
// The calling thread's id (a system call). Any thread but the audio thread at a buffer.
int this_thread_id();

} // namespace tenz_engine
