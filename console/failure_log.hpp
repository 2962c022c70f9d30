#pragma once
// Failures that repeat at every buffer or control block (a method that raises, a setter that
// refuses), printed without flooding the console: the first one of a kind is printed whole, the
// repeats are counted and summarised at most once per round ("TenzBackend: method forward
// failed 312 more times"), and once more when they stop. Printing happens where the console's
// printer calls drain and summarise (or in forget and flush), never on the thread that reports.
//
// Threads: report from workers, non-real-time threads and an offline render's audio thread (never a
// real-time one): it holds a short lock that the printing side takes only to swap out what it
// prints, and allocates only for a kind of failure not seen since the last quiet round. The rest
// on non-real-time threads.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class FailureLog {
public:
    // Receives one whole line, with its line end.
    using Sink = std::function<void(const std::string& line)>;

    // Nothing is printed until drain, summarise, forget or flush is called (the process's log is
    // the console's, whose printer calls them).
    explicit FailureLog(Sink sink);
    // Prints what is still pending.
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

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

    Sink sink;
    std::mutex mutex;
    std::vector<Kind> kinds;
};
