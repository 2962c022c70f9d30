#pragma once
// Failures that repeat at every buffer or control block (a method that raises, a setter that
// refuses), printed without flooding the console: the first one of a kind is printed whole, the
// repeats are counted and summarised at most once per interval ("TenzBackend: method forward
// failed 312 more times"), and once more when they stop. Printing happens on the log's own thread
// (or in flush), never on the thread that reports.
//
// Threads: report from any thread, including the audio thread: it holds a short lock that the
// printing side takes only to swap out what it prints, and allocates only for a kind of failure
// not seen since the last quiet interval. forget, flush and the destructor on non-real-time threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FailureLog {
public:
    // Receives one whole line, with its line end.
    using Sink = std::function<void(const std::string& line)>;

    // With `own_thread`, a thread prints first lines as they come and summaries every `interval`;
    // without, nothing is printed until drain, summarise or flush is called.
    FailureLog(Sink sink, std::chrono::milliseconds interval, bool own_thread);
    // Stops the thread, then prints what is still pending.
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // The log of the process: printing to standard error, summaries every few seconds, a final
    // one at exit. Its thread is started by the first call, which must not be on the audio thread
    // (Backend's constructor makes it). Never destroyed, so late reports stay safe.
    static FailureLog& shared();

    // One failure of the kind `what` (a line start such as "TenzBackend: method forward failed")
    // of `owner` (the object that failed, as identity only). `line` is printed when the kind is
    // new; repeats only count.
    void report(const void* owner, const std::string& what, const std::string& line);
    // Prints the pending counts of `owner`'s failures now and forgets them, so that failures after
    // a reload are printed with their own reason.
    void forget(const void* owner);

    // Prints the first lines still waiting.
    void drain();
    // One interval's round: waiting first lines, then "<what> failed N more times" for each kind
    // that repeated since the last round; a kind that did not repeat is forgotten.
    void summarise();
    // Everything pending: first lines and counts, forgetting nothing.
    void flush();

private:
    struct Kind {
        const void* owner;
        std::string what;
        std::string first_line; // emptied once printed
        size_t repeats; // since the last printed line
        bool failed_this_round;
    };

    // Prints lines collected under the lock, after it is released.
    void print(std::vector<std::string> lines);
    void run();

    Sink sink;
    const std::chrono::milliseconds interval;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Kind> kinds;
    bool first_lines_waiting = false;
    bool stopping = false;
    std::thread thread;
};
