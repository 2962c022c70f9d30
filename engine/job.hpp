#pragma once
// The record through which a unit hands buffers to its worker. It lives in memory the unit owns
// (the server's real-time pool) and holds no pointer back to the unit, so a unit may be freed
// while its worker still runs: the record then stays until the worker has let go of it.
//
// The hand-off is one atomic word. The poster (the thread that runs the unit) writes `half`, then
// stores `posted` with release; the worker loads the state with acquire, stores `running`, runs,
// and stores `done` with release. Only the poster moves the state from `idle` or `done` to
// `posted`, only the worker moves it anywhere else, so neither ever needs a compare-and-swap.
#include <atomic>
#include <cstdint>

#include "realtime/nonblocking.hpp"

namespace tenz_engine {

class Worker;

struct Job {
    enum State : uint32_t {
        prepare, // attached, not yet prepared by its worker
        idle, // prepared, nothing to do
        posted, // `half` is ready for the worker
        running, // the worker runs it
        done, // the result of `half` is ready for the poster
    };

    // Set by the owner before attach and constant afterwards. Each runs on the worker.
    void (*prepare_fn)(Job& job) = nullptr; // resolve, allocate, warm up
    void (*run_fn)(Job& job, int half) = nullptr; // one buffer
    void (*retire_fn)(Job& job) = nullptr; // release what prepare made
    // Null, or work that follows a buffer once its result is handed back, which no poster waits for.
    void (*after_fn)(Job& job) = nullptr;
    // Null, or a call like the next buffer's whose result is dropped, which the worker makes for a
    // waiting poster just before its post is due: on a machine whose other work evicts a core's
    // caches within a period (a shared virtual machine), a light model's call after a pause ran
    // three to four times slower than the same call made again at once, and the waiting poster
    // gives it only a quarter of a block. It must leave the poster's results as they would be
    // without it (it runs on a voice of its own). True when it called the model.
    bool (*rehearse_fn)(Job& job) = nullptr;
    // The time between two posts while the owner keeps real time; 0 for an offline render,
    // whose poster wakes the worker and waits.
    int64_t period_ns = 0;
    // A real-time poster that waits at its boundary for the result (an inline unit): the worker
    // looks for its posts closely, since the audio thread spins until it sees them. A threaded
    // poster collects the result a buffer later, and the worker looks just after the post.
    bool poster_waits = false;
    // How long a waiting poster waits at its boundary for the result (0: not said). A new unit's
    // first posts come late in their cycles by at most a few such waits (see look_time).
    int64_t poster_wait_ns = 0;

    std::atomic<uint32_t> state { prepare };
    int32_t half = 0;
    // When the poster last posted (monotonic ns), so the worker sleeps until just before the next.
    std::atomic<int64_t> posted_ns { 0 };
    // The core a real-time poster ran on when it last posted or attached the job (-1: not known):
    // a worker never looks for a waiting poster's posts without sleeping on that core, where the
    // poster, woken for its next cycle, would wait behind the looking worker instead of posting.
    std::atomic<int32_t> poster_cpu { -1 };
    // Set once by the owner when it is freed; the worker then retires the job and sets `retired`,
    // after which it never touches the record again.
    std::atomic<uint32_t> retiring { 0 };
    std::atomic<uint32_t> retired { 0 };

    // The worker's bookkeeping.
    Worker* worker = nullptr;
    // When the worker expects the next post (monotonic ns, 0: not yet known), and where it looks
    // first relative to that: learned from how far the posts strayed from what it expected.
    int64_t expected_ns = 0;
    // Until the first post is seen, when it is due: read at the prepare from what the owner stored
    // before it attached the job, since by a later look `posted_ns` may already be the time of a
    // post whose state the worker has not seen yet (and expecting the next a period after that
    // post, it slept past it).
    int64_t first_due_ns = 0;
    int64_t look_offset_ns = 0;
    // Posts seen so far, counted up to a few: the first ones are no guide to the next (see look_time).
    uint32_t posts_seen = 0;
    // The expected post the worker last rehearsed for, and how long a rehearsal takes (a running
    // quantile: about nine in ten take less), which is how much earlier than its close looks it
    // starts one.
    int64_t rehearsed_for_ns = 0;
    int64_t rehearsal_ns = 0;
    Job* next_attached = nullptr; // the worker's inbox, pushed by attach
    Job* next = nullptr; // the worker's list of its jobs

    bool is_free() const TENZ_NONBLOCKING {
        const uint32_t now = state.load(std::memory_order_acquire);
        return now == idle || now == done;
    }
};

} // namespace tenz_engine
