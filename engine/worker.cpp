#include "engine/worker.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "engine/futex.hpp"

namespace tenz_engine {

namespace {
// How long before a job's expected post the worker starts looking, and how often it looks then:
// the post comes with the audio thread's jitter, and each look is a short sleep.
int64_t lead_ns(int64_t period) { return std::max<int64_t>(150000, period / 8); }
constexpr int64_t look_ns = 20000;
// A job that has not posted for a while (a paused synth) is looked at less and less often.
constexpr int64_t slow_look_ns = 2000000;
// With no real-time job the worker sleeps until woken, but looks now and then all the same.
constexpr int64_t idle_ns = 50000000;
} // namespace

bool Worker::start() {
    try {
        thread_ = std::thread(&Worker::loop, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Worker::stop() {
    stopping_.store(true);
    wake();
    if (thread_.joinable())
        thread_.join();
}

void Worker::attach(Job& job) {
    job.worker = this;
    attached_.fetch_add(1, std::memory_order_relaxed);
    Job* head = inbox_.load(std::memory_order_relaxed);
    do {
        job.next_attached = head;
    } while (!inbox_.compare_exchange_weak(head, &job, std::memory_order_release, std::memory_order_relaxed));
    wake();
}

void Worker::wake() {
    wake_word_.fetch_add(1, std::memory_order_release);
    // A futex wake never sleeps; the audio thread makes it only when a unit starts or ends
    // (tests/sanitizer/rtsan.supp lets the run-time check pass it).
    TENZ_RT_SAFE(futex_wake_all(wake_word_));
}

bool Worker::serve(int64_t& due, int64_t& period) {
    bool worked = false;
    for (Job* arrived = inbox_.exchange(nullptr, std::memory_order_acquire); arrived;) {
        Job* following = arrived->next_attached;
        arrived->next = jobs_;
        jobs_ = arrived;
        arrived = following;
    }
    due = INT64_MAX;
    period = 0;
    for (Job** link = &jobs_; *link;) {
        Job& job = **link;
        if (job.retiring.load(std::memory_order_acquire)) {
            *link = job.next;
            job.retire_fn(job);
            attached_.fetch_sub(1, std::memory_order_relaxed);
            // The owner may free the record as soon as it sees this.
            job.retired.store(1, std::memory_order_release);
            futex_wake_all(job.retired);
            worked = true;
            continue;
        }
        const uint32_t state = job.state.load(std::memory_order_acquire);
        if (state == Job::prepare) {
            job.prepare_fn(job);
            job.state.store(Job::idle, std::memory_order_release);
            futex_wake_all(job.state);
            worked = true;
        } else if (state == Job::posted) {
            job.state.store(Job::running, std::memory_order_relaxed);
            job.run_fn(job, job.half);
            job.state.store(Job::done, std::memory_order_release);
            // An offline poster sleeps on the state; a real-time one only looks, and the wake
            // costs the worker, not the audio thread.
            futex_wake_all(job.state);
            worked = true;
        }
        if (job.period_ns > 0) {
            const int64_t next = job.posted_ns.load(std::memory_order_relaxed) + job.period_ns;
            if (next < due) {
                due = next;
                period = job.period_ns;
            }
        }
        link = &job.next;
    }
    return worked;
}

void Worker::loop() {
    // The looks before a buffer are sleeps of a few tens of microseconds; the kernel's default
    // slack of 50 us for ordinary threads would make each several times longer than asked.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    while (!stopping_.load(std::memory_order_acquire)) {
        // Read before looking at the jobs, so that a wake given meanwhile ends the sleep below.
        const uint32_t seen = wake_word_.load(std::memory_order_acquire);
        int64_t due, period;
        if (serve(due, period))
            continue;
        int64_t timeout = idle_ns;
        if (due != INT64_MAX) {
            const int64_t start_looking = due - lead_ns(period);
            const int64_t now = monotonic_ns();
            if (now < start_looking)
                timeout = start_looking - now;
            else
                timeout = now - start_looking < 2 * period ? look_ns : slow_look_ns;
        }
        futex_wait(wake_word_, seen, timeout);
    }
}

} // namespace tenz_engine
