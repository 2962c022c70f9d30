// Counting repeated failures and printing them from a thread of their own.
#include "backend/failure_log.hpp"

#include <cstdio>
#include <utility>

#include "engine/thread_scheduling.hpp"

namespace {

std::string repeats_line(const std::string& what, size_t repeats) {
    return what + " " + std::to_string(repeats) + (repeats == 1 ? " more time\n" : " more times\n");
}

// How often the process's log summarises: long enough that a failure at every buffer costs a
// line per few seconds, short enough that a musician sees the count while still playing.
constexpr std::chrono::milliseconds shared_interval { 3000 };

FailureLog* shared_log = nullptr;

// The shared log outlives every thread that may report to it, so it is never destroyed; at exit
// (an offline render ends in well under an interval) its counts are printed here.
struct FinalSummary {
    ~FinalSummary() {
        if (shared_log)
            shared_log->flush();
    }
} final_summary;

} // namespace

FailureLog::FailureLog(Sink line_sink, std::chrono::milliseconds round, bool own_thread)
    : sink(std::move(line_sink)), interval(round) {
    if (own_thread)
        thread = std::thread(&FailureLog::run, this);
}

FailureLog::~FailureLog() {
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    flush();
}

FailureLog& FailureLog::shared() {
    static FailureLog* log = shared_log = new FailureLog(
        [](const std::string& line) {
            // One call per line, so that lines of other threads cannot split it.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        },
        shared_interval, true);
    return *log;
}

void FailureLog::report(const void* owner, const std::string& what, const std::string& line) {
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Kind* found = nullptr;
        for (Kind& kind : kinds)
            if (kind.owner == owner && kind.what == what)
                found = &kind;
        if (found) {
            ++found->repeats;
            found->failed_this_round = true;
        } else {
            kinds.push_back(Kind { owner, what, line + "\n", 0, true });
            first_lines_waiting = fresh = true;
        }
    }
    if (fresh)
        wake.notify_one();
}

void FailureLog::forget(const void* owner) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kinds.begin(); it != kinds.end();) {
            if (it->owner != owner) {
                ++it;
                continue;
            }
            if (!it->first_line.empty())
                lines.push_back(it->first_line);
            if (it->repeats > 0)
                lines.push_back(repeats_line(it->what, it->repeats));
            it = kinds.erase(it);
        }
    }
    print(std::move(lines));
}

void FailureLog::drain() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Kind& kind : kinds)
            if (!kind.first_line.empty())
                lines.push_back(std::exchange(kind.first_line, std::string()));
        first_lines_waiting = false;
    }
    print(std::move(lines));
}

void FailureLog::summarise() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kinds.begin(); it != kinds.end();) {
            if (!it->first_line.empty())
                lines.push_back(std::exchange(it->first_line, std::string()));
            if (it->repeats > 0)
                lines.push_back(repeats_line(it->what, it->repeats));
            it->repeats = 0;
            // A kind that did not fail for a whole round has stopped: its next failure is news.
            if (it->failed_this_round) {
                it->failed_this_round = false;
                ++it;
            } else {
                it = kinds.erase(it);
            }
        }
        first_lines_waiting = false;
    }
    print(std::move(lines));
}

void FailureLog::flush() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Kind& kind : kinds) {
            if (!kind.first_line.empty())
                lines.push_back(std::exchange(kind.first_line, std::string()));
            if (kind.repeats > 0)
                lines.push_back(repeats_line(kind.what, kind.repeats));
            kind.repeats = 0;
        }
        first_lines_waiting = false;
    }
    print(std::move(lines));
}

void FailureLog::print(std::vector<std::string> lines) {
    for (const std::string& line : lines)
        sink(line);
}

void FailureLog::run() {
    // It only prints for people: behind every audio and worker thread, whatever started it.
    tenz_engine::start_background_thread("tenz-failures");
    auto next_round = std::chrono::steady_clock::now() + interval;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        wake.wait_until(lock, next_round, [this] { return stopping || first_lines_waiting; });
        if (stopping)
            break;
        const bool round_due = std::chrono::steady_clock::now() >= next_round;
        lock.unlock();
        if (round_due) {
            summarise();
            next_round = std::chrono::steady_clock::now() + interval;
        } else {
            drain();
        }
        lock.lock();
    }
}
