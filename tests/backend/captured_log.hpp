#pragma once
// A failure log apart from the console's, whose lines the test reads: what a backend reports
// becomes visible exactly when the test drains or summarises it.
#include "backend/backend.hpp"
#include "console/console.hpp"
#include "console/failure_log.hpp"

#include <mutex>
#include <string>

class CapturedLog {
public:
    CapturedLog() = default;
    // Takes the failures of `backend` for the life of this object, then gives them back to the
    // process's log (the backend may outlive the test).
    explicit CapturedLog(Backend& backend) : attached(&backend) { backend.failure_log = &log; }
    ~CapturedLog() {
        if (attached)
            attached->failure_log = &tenz_console::console().failures();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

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

    Backend* attached = nullptr;
    std::mutex mutex;
    std::string lines;
    FailureLog log { [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines += line;
    } };
};
