#pragma once
// How many console lines go out: a flood (a unit that cannot start, placed a thousand times; a
// failure at every buffer of many models) must not bury the lines around it nor keep the printing
// thread busy. The rule, per window of time: a line whose text (and stream) was already printed
// `same_limit` times in the window is held back and counted with its text; any other line is held
// back and counted with its stream once `line_limit` lines went out in the window. When a window
// in which lines were held back ends, one summary per held-back text says how many
// ("TenzBackend: 12 more lines like this suppressed: <the text>") and one per stream counts the
// rest ("TenzBackend: 50 more lines suppressed (too many at once)"), so nothing is lost without a
// trace and the summaries are a few lines at most (line_limit / same_limit + 3).
//
// Threads: one printing thread at a time (the console holds its lock around every call).
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "console/stream.hpp"

namespace tenz_console {

class RateLimit {
public:
    struct Rule {
        int64_t window_ns = 1000000000;
        size_t same_limit = 10; // a command script may load one file a few times in a row
        size_t line_limit = 200;
        size_t texts_kept = 1024; // different texts counted in one window; beyond, only line_limit holds
    };
    struct Line {
        Stream stream;
        std::string text;
    };

    explicit RateLimit(Rule rule);

    // Whether the line may go out now, at `now_ns` (a monotonic clock); a line held back is
    // counted. A window that has ended is closed first, its summaries added to `summaries`.
    bool admit(Stream stream, const char* text, int64_t now_ns, std::vector<Line>& summaries);
    // Closes the window if it has ended at `now_ns` (or, with `force`, whatever its age), adding
    // the summaries of what it held back.
    void close_window(int64_t now_ns, bool force, std::vector<Line>& summaries);

private:
    struct Count {
        size_t printed = 0;
        size_t held = 0;
    };

    static std::string key(Stream stream, const char* text);

    Rule rule_;
    int64_t window_start_ns_ = 0;
    bool window_open_ = false;
    size_t printed_ = 0;
    std::unordered_map<std::string, Count> counts_;
    std::vector<std::string> held_order_; // keys with held-back lines, in the order first held
    size_t overflow_[3] = {}; // per stream: lines held back by line_limit
};

} // namespace tenz_console
