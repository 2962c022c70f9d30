/*
 * Decides line by line what may go out, in windows that open with the first line after the
 * previous one closed. admit closes an expired window, then tests the limit per text, then the
 * total. A refused line only raises a counter, and close_window turns the counters into summaries
 * that the caller has to write.
 */
#include "console/rate_limit.hpp"

#include <utility>

namespace tenz_console {

namespace {

// A held-back text without its line end, so that the summary stays one line.
std::string shown(const std::string& text) {
    std::string line = text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

} // namespace

RateLimit::RateLimit(Rule rule) : rule_(rule) { }

// The leading digit keeps equal texts on two streams apart, and close_window reads the stream back
// from it: "hello" on out becomes "1hello".
std::string RateLimit::key(Stream stream, const char* text) {
    std::string result(1, static_cast<char>('0' + static_cast<int>(stream)));
    result += text;
    return result;
}

bool RateLimit::admit(Stream stream, const char* text, int64_t now_ns, std::vector<Line>& summaries) {
    close_window(now_ns, false, summaries);
    if (!window_open_) {
        window_open_ = true;
        window_start_ns_ = now_ns;
    }
    std::string line_key = key(stream, text);
    auto found = counts_.find(line_key);
    // With same_limit 10, thirteen equal lines print ten and hold three. The key enters
    // held_order_ only at the first one held, so it gets one summary.
    if (found != counts_.end() && found->second.printed >= rule_.same_limit) {
        if (found->second.held++ == 0)
            held_order_.push_back(found->first);
        return false;
    }
    // Lines refused here are counted by stream alone; their text does not enter counts_.
    if (printed_ >= rule_.line_limit) {
        ++overflow_[static_cast<int>(stream)];
        return false;
    }
    // Once texts_kept texts are known, a new one is printed but not remembered, which bounds the
    // map's size.
    ++printed_;
    if (found != counts_.end())
        ++found->second.printed;
    else if (counts_.size() < rule_.texts_kept)
        counts_.emplace(std::move(line_key), Count { 1, 0 });
    return true;
}

void RateLimit::close_window(int64_t now_ns, bool force, std::vector<Line>& summaries) {
    if (!window_open_ || (!force && now_ns - window_start_ns_ < rule_.window_ns))
        return;
    for (const std::string& held_key : held_order_) {
        const size_t held = counts_[held_key].held;
        summaries.push_back(
            Line { static_cast<Stream>(held_key[0] - '0'),
                   "TenzBackend: " + std::to_string(held)
                       + (held == 1 ? " more line like this suppressed: " : " more lines like this suppressed: ")
                       + shown(held_key.substr(1)) + "\n" });
    }
    for (int stream = 0; stream < 3; ++stream)
        if (overflow_[stream] > 0)
            summaries.push_back(Line { static_cast<Stream>(stream),
                                       "TenzBackend: " + std::to_string(overflow_[stream])
                                           + (overflow_[stream] == 1 ? " more line" : " more lines")
                                           + " suppressed (too many at once)\n" });
    // Cleared only after the summaries are built from these counters; the next admit sets a new
    // start time.
    window_open_ = false;
    printed_ = 0;
    counts_.clear();
    held_order_.clear();
    for (size_t& count : overflow_)
        count = 0;
}

} // namespace tenz_console
