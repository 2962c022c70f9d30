#pragma once
// A failure log without a thread of its own, whose lines the test reads: what a backend reports
// becomes visible exactly when the test drains or summarises it.
#include "backend/failure_log.hpp"

#include <chrono>
#include <mutex>
#include <string>

class CapturedLog {
public:
    // The first lines reported since the last call, and cleared.
    std::string take_first_lines() {
        log.drain();
        return take();
    }
    // Everything printed since the last call (first lines, summaries), and cleared.
    std::string take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        text.swap(lines);
        return text;
    }

    std::mutex mutex;
    std::string lines;
    FailureLog log {
        [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines += line;
        },
        std::chrono::hours(1), false
    };
};
