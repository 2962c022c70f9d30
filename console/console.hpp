#pragma once
// The process's console: every line TenzUGens prints goes through here, on the stream its users
// find it on (console/stream.hpp), in the order it was given, within the rate limit of
// console/rate_limit.hpp.
//
// Two ways in. A thread that must not wait (the audio thread, a worker) posts a line into a
// bounded queue of fixed-size texts, which the printer thread empties (every few milliseconds) or
// the next line printed at once. A non-real-time thread prints at once: what is queued goes out
// first, so that a line never overtakes one posted before it. Queued lines pass the rate limit
// (lines printed at once answer commands one by one and are never held back); every line reaches
// its sink under one lock, which only printing threads take.
//
// The post window has two sinks: the one a line printed at once goes through (the server's print
// function, on the thread that prints, as server plug-ins do), and the one the queue is emptied
// into (which on supernova must not be the server's, see plugin/registration.cpp).
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "console/console_queue.hpp"
#include "console/failure_log.hpp"
#include "console/rate_limit.hpp"
#include "console/stream.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_console {

class Console {
public:
    // Each receives one whole text, its line ends included.
    struct Sinks {
        void (*post_now)(const char* text);
        void (*post_queued)(const char* text);
        void (*out)(const char* text);
        void (*err)(const char* text);
    };
    // Standard output for the post window and `out`, standard error for `err`: a process without
    // a server (the tests, the benchmarks) sees every line.
    static Sinks standard_sinks();

    explicit Console(Sinks sinks, RateLimit::Rule rule = RateLimit::Rule());
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Replaces the sinks (the plug-in, at its load, before anything prints). Non-real-time thread.
    void set_sinks(Sinks sinks);

    // Queues a line (cut at ConsoleQueue::text_size); false when the queue is full (counted and
    // said later). Any thread; no lock, no allocation.
    bool post(Stream stream, const char* format, ...) TENZ_NONBLOCKING __attribute__((format(printf, 3, 4)));
    // A line from the server's own threads (a unit's constructor, a command): queued when the
    // server runs in real time, printed at once when it renders offline, whose one thread may wait
    // and whose console then keeps the line in its place among the server's own. Any thread; in
    // real time no lock, no allocation.
    void say(Stream stream, const char* format, ...) TENZ_NONBLOCKING __attribute__((format(printf, 3, 4)));
    // Whether the server renders offline, as each unit and command finds it. Any thread.
    void set_offline(bool offline) TENZ_NONBLOCKING { offline_.store(offline, std::memory_order_relaxed); }
    // Prints a text now, after everything queued before it. Non-real-time threads; waits for
    // another printing thread.
    void print(Stream stream, const std::string& text);
    void printf(Stream stream, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vprintf(Stream stream, const char* format, va_list args);

    // Failures that repeat at every buffer, printed on the error stream: the first of a kind
    // whole, then counts each round. Report from any thread a FailureLog allows.
    FailureLog& failures() { return failures_; }

    // Prints what the queue holds now, on the calling thread. Non-real-time threads.
    void drain();
    // The printer's round at `now_ns` (a monotonic clock): what is queued, the failure log's first
    // lines and, each `failure_round_ns`, its counts, and the summary of a rate window that ended.
    // The printer thread.
    void tick(int64_t now_ns);
    // Everything pending, now: queued lines, the failure log's counts, the rate window's
    // summaries. Non-real-time threads (at exit, a test).
    void flush();

    // How often the failure log's counts go out: long enough that a failure at every buffer costs
    // a line per few seconds, short enough that a musician sees the count while still playing.
    static constexpr int64_t failure_round_ns = 3000000000;

private:
    // The lock is held by the callers of these.
    static void emit_queued(Stream stream, const char* text, void* self);
    void emit(Stream stream, const char* text, bool queued, int64_t now_ns);
    void write(Stream stream, const char* text, bool queued);
    void write_summaries(bool queued);

    std::mutex mutex_;
    Sinks sinks_;
    RateLimit limit_;
    std::vector<RateLimit::Line> summaries_; // under mutex_; reused
    int64_t now_ns_ = 0; // under mutex_: the time of the drain in progress
    int64_t next_failure_round_ns_ = 0; // the printer's
    ConsoleQueue queue_;
    FailureLog failures_;
    std::atomic<bool> offline_ { false };
};

// A monotonic clock in nanoseconds, the one the console's rounds are measured with. Any thread.
int64_t console_clock_ns() TENZ_NONBLOCKING;

// The process's console. Made by the first call, which must not be on the audio thread (the
// plug-in's load makes it); never destroyed, so that late lines stay safe. Its pending lines are
// flushed at exit.
Console& console() TENZ_NONBLOCKING;

} // namespace tenz_console
