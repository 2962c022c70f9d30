#include "console/console.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace tenz_console {

namespace {

// The standard streams as the code that printed these lines before the console used them (the
// report went to std::cout, the loader's reasons to std::cerr), so that a program that redirects
// them still gets the lines. One write per text, under the console's lock, so that lines of other
// threads cannot split it.
void to_stdout(const char* text) { std::cout << text << std::flush; }
// Standard error is not buffered, standard output may be (the server's print function writes
// there too): what went out before comes first.
void to_stderr(const char* text) {
    std::cout << std::flush;
    std::fflush(stdout);
    std::cerr << text << std::flush;
}

Console* the_console = nullptr;

// Lines still pending when the process ends (a failure reported after the printer stopped, a
// process without a printer) are printed here.
struct FinalFlush {
    ~FinalFlush() {
        if (the_console)
            the_console->flush();
    }
} final_flush;

} // namespace

Console::Sinks Console::standard_sinks() { return Sinks { &to_stdout, &to_stdout, &to_stdout, &to_stderr }; }

Console::Console(Sinks sinks, RateLimit::Rule rule)
    : sinks_(sinks), limit_(rule), failures_([this](const std::string& line) { print(Stream::err, line); }) { }

void Console::set_sinks(Sinks sinks) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_ = sinks;
}

bool Console::post(Stream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool posted = queue_.vpost(stream, format, args);
    va_end(args);
    return posted;
}

void Console::print(Stream stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ns_ = console_clock_ns();
    queue_.drain(&Console::emit_queued, this);
    emit(stream, text.c_str(), false, now_ns_);
    write_summaries(false);
}

void Console::say(Stream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (offline_.load(std::memory_order_relaxed)) {
        // An offline render may wait so that its console is exact; a real-time server never gets here.
        TENZ_RT_CALL_BEGIN
        vprintf(stream, format, args);
        TENZ_RT_CALL_END
    } else {
        queue_.vpost(stream, format, args);
    }
    va_end(args);
}

void Console::printf(Stream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(stream, format, args);
    va_end(args);
}

void Console::vprintf(Stream stream, const char* format, va_list args) {
    va_list counting;
    va_copy(counting, args);
    const int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    print(stream, text);
}

void Console::drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ns_ = console_clock_ns();
    queue_.drain(&Console::emit_queued, this);
    write_summaries(true);
}

void Console::tick(int64_t now_ns) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ns_ = now_ns;
        queue_.drain(&Console::emit_queued, this);
        limit_.close_window(now_ns, false, summaries_);
        write_summaries(true);
    }
    // The failure log prints through print, which takes the lock itself.
    if (next_failure_round_ns_ == 0)
        next_failure_round_ns_ = now_ns + failure_round_ns;
    if (now_ns >= next_failure_round_ns_) {
        failures_.summarise();
        next_failure_round_ns_ = now_ns + failure_round_ns;
    } else {
        failures_.drain();
    }
}

void Console::flush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ns_ = console_clock_ns();
        queue_.drain(&Console::emit_queued, this);
    }
    failures_.flush();
    std::lock_guard<std::mutex> lock(mutex_);
    limit_.close_window(console_clock_ns(), true, summaries_);
    write_summaries(true);
}

void Console::emit_queued(Stream stream, const char* text, void* self) {
    auto* console = static_cast<Console*>(self);
    console->emit(stream, text, true, console->now_ns_);
}

void Console::emit(Stream stream, const char* text, bool queued, int64_t now_ns) {
    // A line printed at once answers a command (a load, a report), and the command thread paces
    // them itself: scripts wait for each one. The queue's lines come unasked, as often as the
    // audio thread and the workers run into something, so they are the ones limited.
    if (!queued) {
        write(stream, text, false);
        return;
    }
    if (limit_.admit(stream, text, now_ns, summaries_)) {
        // A summary of the window that just ended comes before the first line of the next.
        write_summaries(queued);
        write(stream, text, queued);
    }
}

void Console::write(Stream stream, const char* text, bool queued) {
    switch (stream) {
    case Stream::post:
        (queued ? sinks_.post_queued : sinks_.post_now)(text);
        break;
    case Stream::out:
        sinks_.out(text);
        break;
    case Stream::err:
        sinks_.err(text);
        break;
    }
}

void Console::write_summaries(bool queued) {
    for (const RateLimit::Line& line : summaries_)
        write(line.stream, line.text.c_str(), queued);
    summaries_.clear();
}

int64_t console_clock_ns() {
    timespec now {};
    TENZ_RT_CALL_BEGIN
    clock_gettime(CLOCK_MONOTONIC, &now);
    TENZ_RT_CALL_END
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The first call (plug-in load, a non-real-time thread) makes the console; every later one, on the
// audio thread too, only reads the initialised guard. Neither check can tell the two apart, so
// this one function is left out of both.
TENZ_RT_CALL_BEGIN
TENZ_NOT_RT_CHECKED Console& console() TENZ_NONBLOCKING {
    static Console* const made = the_console = new Console(Console::standard_sinks());
    return *made;
}
TENZ_RT_CALL_END

} // namespace tenz_console
