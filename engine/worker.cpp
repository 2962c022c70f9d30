#include "engine/worker.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "engine/futex.hpp"

namespace tenz_engine {

namespace {
// After a look that found no post, the worker looks again this often: often enough that a late
// post still leaves nearly the whole buffer, rarely enough that a long buffer costs a few looks.
int64_t step_ns(const Job& job) {
    if (job.poster_waits)
        return 20000;
    return std::clamp<int64_t>(job.period_ns / 32, 20000, 250000);
}
// Where the first look falls relative to the expected post is a running quantile of how far the
// posts strayed from it: after about nine posts in ten for a threaded poster (one look usually
// finds the post), before about nine in ten for a waiting one (the post is usually found within a
// step). Each post moves the estimate by a small step, so a single stray post changes little.
constexpr int64_t quantile_step_ns = 2000;
// A waiting poster is looked for this much before its early posts as well: the worker's own
// wake-up takes that long on a loaded machine.
constexpr int64_t waiting_guard_ns = 20000;
// Posts a waiting poster makes before the worker trusts what it learned from them.
constexpr uint32_t settled_posts = 8;
// How early a waiting poster's posts may come while they settle, in its waits: the first post
// comes late by the wait for the job's prepare, the waits of the units before it in the same
// synth and the server's commands of that cycle, which together stay within about a block (four
// waits of a quarter block); the next comes early by as much, and the next few of a unit that
// waits behind others in its synth by what they waited in that cycle.
constexpr int64_t settling_waits = 4;
// The timer slack of a worker's sleeps (the kernel's default for ordinary threads is 50 us).
constexpr unsigned long timer_slack_ns = 10000;
// After it prepares a waiting poster's job the worker keeps looking for the first post, without
// sleeping, for at most this many of the poster's waits: an inline unit at the block posts its
// first buffer as soon as the prepare ends, and a sleep of a step would give a loaded machine's
// scheduler the worker's core back before it.
constexpr int64_t first_post_waits = 2;
// Of a look without sleeping, how long the worker spins before it yields between looks, as the
// unit itself does.
constexpr int64_t look_spin_ns = 20000;
// How late the worker's timed sleeps end moves by this much at each sleep that ended by its
// timeout, how long a rehearsal takes at each rehearsal (see settle_above).
constexpr int64_t wake_late_step_ns = 2000;
constexpr int64_t rehearsal_step_ns = 2000;
// A job that has not posted for a while (a paused synth) is looked at less and less often.
constexpr int64_t slow_look_ns = 2000000;
// With no real-time job the worker sleeps until woken, but looks now and then all the same.
constexpr int64_t idle_ns = 50000000;
// After an offline buffer the render's next post usually follows within the time the server takes
// to compute one buffer of the rest of its graph: the worker keeps looking that long rather than
// sleeping, since a futex wake-up each buffer costs the render a few percent of a heavy model.
constexpr int64_t offline_linger_ns = 300000;

// Moves a running estimate towards where about nine samples in ten fall below it: nine steps up
// for a sample above it, one down for one below, kept from 0 to `most`. The worker thread.
void settle_above(int64_t& estimate, int64_t sample, int64_t step, int64_t most) {
    estimate += sample > estimate ? 9 * step : -step;
    estimate = std::clamp<int64_t>(estimate, 0, most);
}

// How long a waiting poster waits at its boundary: what it said, else a quarter of its period.
int64_t poster_wait(const Job& job) { return job.poster_wait_ns > 0 ? job.poster_wait_ns : job.period_ns / 4; }

// Learns from the post just seen where to look for the next one. The worker thread.
void learn_post(Job& job, int64_t posted_ns) {
    if (job.posts_seen < settled_posts)
        ++job.posts_seen;
    if (job.expected_ns == 0) {
        job.expected_ns = posted_ns + job.period_ns;
        return;
    }
    const int64_t strayed = posted_ns - job.expected_ns;
    // Nine steps one way for each step the other: the estimate settles where nine posts in ten
    // fall on the side that costs nothing.
    if (job.poster_waits)
        job.look_offset_ns += strayed < job.look_offset_ns ? -9 * quantile_step_ns : quantile_step_ns;
    else
        job.look_offset_ns += strayed > job.look_offset_ns ? 9 * quantile_step_ns : -quantile_step_ns;
    // A threaded unit's result is due a buffer later: never give up more than a sixteenth of it.
    job.look_offset_ns = std::clamp<int64_t>(job.look_offset_ns, -job.period_ns / 4, job.period_ns / 16);
    if (!job.poster_waits) {
        job.expected_ns = posted_ns + job.period_ns;
        return;
    }
    // A waiting poster's post that the audio thread was held up for in its cycle is followed by
    // one that comes as much earlier than a period after it: the worker expects the next post
    // where the earliest recent ones fall, a period on. A post later than that moves the
    // expectation by at most a sixteenth of a period (a synth put before the unit moves its posts
    // for good), so a post held up once never makes the worker look late for the next. A post a
    // period or more late follows a pause (a paused synth, a server that stalled): the posts
    // start afresh from it.
    job.expected_ns = strayed >= job.period_ns
        ? posted_ns + job.period_ns
        : std::min(job.expected_ns + job.period_ns / 16, posted_ns) + job.period_ns;
}

// When the worker should look next for a job's post, and from when it looks for a waiting
// poster's without sleeping (INT64_MAX: not now).
struct Looks {
    int64_t look;
    int64_t close;
    int64_t usual; // where a waiting poster's posts usually come
};

// The job's next looks, for a worker whose sleeps usually end `wake_late_ns` late. The worker thread.
Looks look_time(const Job& job, int64_t wake_late_ns) {
    const int64_t posted = job.posted_ns.load(std::memory_order_relaxed);
    const int64_t expected = job.expected_ns != 0 ? job.expected_ns : job.first_due_ns;
    const int64_t usual = expected + job.look_offset_ns - (job.poster_waits ? waiting_guard_ns : 0);
    int64_t look = usual;
    // A new unit's first posts come late in their cycles: the first waited for the worker to
    // prepare the job, and those after it in the same synth for the ones before them. The next
    // cycle's posts then come early by as much, more than the poster waits: until the posts have
    // settled the worker looks from as early as they may come, a step at a time, though never for
    // more than three quarters of a period.
    if (job.poster_waits && job.posts_seen < settled_posts)
        look = expected - std::min(job.period_ns * 3 / 4, settling_waits * poster_wait(job));
    const int64_t now = monotonic_ns();
    // Where a waiting poster's posts usually come the worker looks without sleeping, from as much
    // before as its sleeps end late (a sleep of a step there would end late again) to as much
    // after, though never by more than the poster waits. A post later than that finds the worker
    // looking a step at a time: a worker that spun until each late post would lose its turn at
    // a busy core to threads that had spent less.
    const int64_t lead = std::min(wake_late_ns, poster_wait(job));
    const int64_t close = job.poster_waits && now < usual + lead ? usual - lead : INT64_MAX;
    if (look > now)
        return { look, close, usual };
    // Past it: look again a step later, and rarely for a unit that stopped posting (a paused synth).
    return { now + (now - posted < 3 * job.period_ns ? step_ns(job) : slow_look_ns), close, usual };
}

// Rehearses a waiting poster's next buffer when it is due (once per expected post, and only while
// the post is not due yet), or moves the job's next wake to when it will be. It starts as long
// before the close looks as a rehearsal takes and as the worker's sleeps end late, so that it
// ends by then however late the sleep before it ended. True when it rehearsed. The worker thread.
bool rehearse_if_due(Job& job, Looks& looks) {
    // Until the posts settle the worker looks for them from early on: there is no quiet moment
    // before them to rehearse in. Only a waiting poster has close looks.
    if (!job.rehearse_fn || job.posts_seen < settled_posts || looks.close == INT64_MAX
        || job.rehearsed_for_ns == job.expected_ns)
        return false;
    const int64_t lead = looks.usual - looks.close; // how late the worker's sleeps end, at most
    const int64_t at = looks.close - job.rehearsal_ns - lead;
    const int64_t now = monotonic_ns();
    if (now < at) {
        looks.look = std::min(looks.look, at);
        return false;
    }
    job.rehearsed_for_ns = job.expected_ns;
    // One that would still run when the posts usually come is left out: the post's own call would
    // wait for it.
    if (now + job.rehearsal_ns > looks.usual || job.state.load(std::memory_order_acquire) == Job::posted)
        return false;
    if (!job.rehearse_fn(job))
        return false;
    const int64_t took = monotonic_ns() - now;
    // The first says roughly how long they take; the quantile then settles from there.
    if (job.rehearsal_ns == 0)
        job.rehearsal_ns = std::min(took, job.period_ns / 2);
    else
        settle_above(job.rehearsal_ns, took, rehearsal_step_ns, job.period_ns / 2);
    return true;
}
} // namespace

bool Worker::start(const WorkerSetup* setup) {
    setup_ = setup;
    try {
        thread_ = std::thread(&Worker::loop, this);
    } catch (const std::system_error&) {
        return false;
    }
    while (tid_.load(std::memory_order_acquire) == 0)
        std::this_thread::yield();
    return true;
}

bool Worker::stop(int64_t deadline_ns) {
    stopping_.store(true);
    wake();
    if (!thread_.joinable())
        return true;
    for (int64_t now = monotonic_ns(); ended_.load(std::memory_order_acquire) == 0 && now < deadline_ns;
         now = monotonic_ns())
        futex_wait(ended_, 0, deadline_ns - now);
    if (ended_.load(std::memory_order_acquire) == 0) {
        // Stuck in a model: it is left to the process's end rather than waited for.
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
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

void Worker::apply_setup() {
    applied_generation_ = setup_->generation.load(std::memory_order_acquire);
    Scheduling own;
    if (setup_->apply && read_scheduling(0, own))
        setup_->apply(setup_->intra_op_threads.load(std::memory_order_relaxed), own);
}

bool Worker::serve(int64_t& next_wake, const Job*& closest) {
    bool worked = false;
    for (Job* arrived = inbox_.exchange(nullptr, std::memory_order_acquire); arrived;) {
        Job* following = arrived->next_attached;
        arrived->next = jobs_;
        jobs_ = arrived;
        arrived = following;
    }
    next_wake = INT64_MAX;
    closest = nullptr;
    for (Job** link = &jobs_; *link;) {
        Job& job = **link;
        if (job.retiring.load(std::memory_order_acquire)) {
            *link = job.next;
            if (awaited_ == &job)
                awaited_ = nullptr;
            job.retire_fn(job);
            attached_.fetch_sub(1, std::memory_order_relaxed);
            // The owner may free the record as soon as it sees this.
            job.retired.store(1, std::memory_order_release);
            futex_wake_all(job.retired);
            worked = true;
            continue;
        }
        const uint32_t state = job.state.load(std::memory_order_acquire);
        // Only a worker that runs models sets up intra-op threads: OpenMP throttles every team's
        // waiting once it manages more threads than there are cores, and idle teams count too.
        if ((state == Job::prepare || state == Job::posted) && setup_
            && setup_->generation.load(std::memory_order_acquire) != applied_generation_)
            apply_setup();
        if (state == Job::prepare) {
            // No post comes before the prepare ends: the owner's own time is still there.
            job.first_due_ns = job.posted_ns.load(std::memory_order_relaxed) + job.period_ns;
            job.prepare_fn(job);
            job.state.store(Job::idle, std::memory_order_release);
            futex_wake_all(job.state);
            worked = true;
            if (job.poster_waits && job.period_ns > 0) {
                awaited_ = &job;
                awaited_until_ = monotonic_ns() + first_post_waits * poster_wait(job);
            }
        } else if (state == Job::posted) {
            if (job.period_ns > 0)
                learn_post(job, job.posted_ns.load(std::memory_order_relaxed));
            job.state.store(Job::running, std::memory_order_relaxed);
            job.run_fn(job, job.half);
            job.state.store(Job::done, std::memory_order_release);
            if (job.period_ns == 0 && setup_ && setup_->offline_looks)
                linger_until_ = monotonic_ns() + offline_linger_ns;
            // An offline poster sleeps on the state; a real-time one only looks, and the wake
            // costs the worker, not the audio thread.
            futex_wake_all(job.state);
            if (job.after_fn)
                job.after_fn(job);
            worked = true;
        }
        if (job.period_ns > 0 && &job != awaited_) {
            Looks looks = look_time(job, wake_late_ns_);
            if (rehearse_if_due(job, looks)) {
                worked = true;
                looks = look_time(job, wake_late_ns_);
            }
            const int64_t wake = std::min(looks.look, looks.close);
            if (wake < next_wake) {
                next_wake = wake;
                closest = looks.close <= looks.look ? &job : nullptr;
            }
        }
        link = &job.next;
    }
    return worked;
}

void Worker::await_first_post(uint32_t seen, int64_t next_wake) {
    look_for_post(*awaited_, seen, std::min(awaited_until_, next_wake));
    awaited_ = nullptr;
}

void Worker::look_for_post(const Job& job, uint32_t seen, int64_t until) {
    const int64_t spin_until = monotonic_ns() + look_spin_ns;
    for (int64_t now = monotonic_ns(); now < until && job.state.load(std::memory_order_acquire) != Job::posted
         && job.retiring.load(std::memory_order_acquire) == 0 && wake_word_.load(std::memory_order_acquire) == seen;
         now = monotonic_ns()) {
        // On the poster's own core a looking worker would keep the poster from its next cycle (a
        // yield does not let it in: the scheduler may still pick the worker), and no other core
        // may be idle to take it: there the worker sleeps between looks.
        if (current_cpu() == job.poster_cpu.load(std::memory_order_relaxed))
            futex_wait(wake_word_, seen, std::min(until - now, step_ns(job)));
        else if (now < spin_until)
            spin_pause();
        else
            std::this_thread::yield(); // past a short spin, whatever waits for this core runs first
    }
}

void Worker::sleep_until(uint32_t seen, int64_t target) {
    futex_wait(wake_word_, seen, std::max<int64_t>(0, target - monotonic_ns()));
    // Only a sleep that ran to its timeout says how late the worker's sleeps end.
    const int64_t late = monotonic_ns() - target;
    if (late < 0 || wake_word_.load(std::memory_order_acquire) != seen)
        return;
    settle_above(wake_late_ns_, late, wake_late_step_ns, slow_look_ns);
}

void Worker::loop() {
    name_this_thread("tenz-worker");
    // Whatever the thread that made it had (a server booted from sclang runs its threads at
    // real-time priority 1), a worker starts ordinary; the engine moves it below the audio thread.
    apply_scheduling(0, ordinary_scheduling());
    prctl(PR_SET_TIMERSLACK, timer_slack_ns, 0, 0, 0);
    tid_.store(this_thread_id(), std::memory_order_release);
    while (!stopping_.load(std::memory_order_acquire)) {
        // Read before looking at the jobs, so that a wake given meanwhile ends the sleep below.
        const uint32_t seen = wake_word_.load(std::memory_order_acquire);
        int64_t next_wake;
        const Job* closest;
        if (serve(next_wake, closest))
            continue;
        if (awaited_) {
            await_first_post(seen, next_wake);
            continue;
        }
        if (linger_until_ != 0) {
            while (wake_word_.load(std::memory_order_acquire) == seen && monotonic_ns() < linger_until_) {
                spin_pause();
            }
            linger_until_ = 0;
            continue;
        }
        const int64_t now = monotonic_ns();
        // Close looks due sooner than the worker's sleeps end late start now (after a rehearsal,
        // or another job's buffer): a sleep that short would end after the post it looks for.
        if (closest && next_wake <= now + wake_late_ns_) {
            look_for_post(*closest, seen, now + step_ns(*closest));
            continue;
        }
        sleep_until(seen, next_wake == INT64_MAX ? now + idle_ns : std::min(next_wake, now + idle_ns));
    }
    ended_.store(1, std::memory_order_release);
    futex_wake_all(ended_);
}

} // namespace tenz_engine
