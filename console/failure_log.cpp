// Counting repeated failures; the console's printer prints them.
#include "console/failure_log.hpp"

#include <utility>

namespace {

std::string repeats_line(const std::string& what, size_t repeats) {
    return what + " " + std::to_string(repeats) + (repeats == 1 ? " more time\n" : " more times\n");
}

} // namespace

FailureLog::FailureLog(Sink line_sink) : sink(std::move(line_sink)) { }

// Pending lines still go through the sink here, so whatever the sink refers to must outlive this
// object.
FailureLog::~FailureLog() { flush(); }

// A kind is the pair of owner and `what`; on a repeat `line` is ignored, even if its text differs.
// The first failure leaves repeats at 0, so five reports give the whole line and then "4 more
// times".
void FailureLog::report(const void* owner, const std::string& what, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (Kind& kind : kinds)
        if (kind.owner == owner && kind.what == what) {
            ++kind.repeats;
            kind.failed_this_round = true;
            return;
        }
    kinds.push_back(Kind { owner, what, line + "\n", 0, true });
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
    // The lock is released by now, so a slow sink does not hold up a thread that reports.
    print(std::move(lines));
}

// Leaves repeats and failed_this_round alone: calling this between two rounds neither loses a
// count nor ends a round.
void FailureLog::drain() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Kind& kind : kinds)
            if (!kind.first_line.empty())
                lines.push_back(std::exchange(kind.first_line, std::string()));
    }
    print(std::move(lines));
}

// Three reports in one round print the first line and "2 more times", and the kind stays with its
// flag cleared. If the next round brings none, the kind is erased without a line, and a later
// failure is printed whole again.
void FailureLog::summarise() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kinds.begin(); it != kinds.end();) {
            if (!it->first_line.empty())
                lines.push_back(std::exchange(it->first_line, std::string()));
            if (it->repeats > 0)
                lines.push_back(repeats_line(it->what, it->repeats));
            // Reset only after the count went into `lines`, so each repeat is counted in one
            // summary.
            it->repeats = 0;
            // A kind that did not fail for a whole round has stopped: its next failure is news.
            if (it->failed_this_round) {
                it->failed_this_round = false;
                ++it;
            } else {
                it = kinds.erase(it);
            }
        }
    }
    print(std::move(lines));
}

// failed_this_round is left as it is, so a flush does not make the next summarise forget a kind
// early. A second flush with no report in between prints nothing.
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
    }
    print(std::move(lines));
}

void FailureLog::print(std::vector<std::string> lines) {
    for (const std::string& line : lines)
        sink(line);
}
