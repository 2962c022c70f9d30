#pragma once
// Console messages from threads that must not print themselves (the audio thread, workers): a
// bounded queue of fixed-size texts that any thread fills without waiting or allocating, emptied
// in order by one printing thread. A full queue drops the new message and counts it, so that a
// flood can never make a poster wait.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "console/stream.hpp"
#include "realtime/nonblocking.hpp"

namespace tenz_console {

class ConsoleQueue {
public:
    static constexpr size_t slot_count = 256; // a power of two
    // Longer texts are cut, keeping their line end; the longest line we say (the DSP-thread hint
    // with a long core list, a model path in a unit's line) fits.
    static constexpr size_t text_size = 512;

    ConsoleQueue();
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

    // Formats a message into the queue; false (counted) when the queue is full. Any thread; no
    // lock, no allocation (formats that need neither: %d, %u, %s, %f of ordinary values).
    bool post(Stream stream, const char* format, ...) TENZ_NONBLOCKING __attribute__((format(printf, 3, 4)));
    // Hands every waiting message, oldest first, to `sink(stream, text, context)`, then one line
    // (on the post stream) for messages dropped since the last drain; returns how many were handed
    // on. Printing threads; takes a mutex so that a caller that wants the queue empty now may
    // drain beside the printer.
    bool vpost(Stream stream, const char* format, va_list args) TENZ_NONBLOCKING;
    using Sink = void (*)(Stream stream, const char* text, void* context);
    size_t drain(Sink sink, void* context);
    // Messages dropped so far because the queue was full. Any thread.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        // Vyukov's sequence: equal to the position when the slot is free for the poster at that
        // position, position + 1 once its text is complete.
        std::atomic<size_t> sequence;
        Stream stream;
        char text[text_size];
    };
    Slot slots_[slot_count];
    std::atomic<size_t> head_ { 0 }; // next position to post, claimed by compare-and-swap
    size_t tail_ = 0; // next position to print, under drain_mutex_
    std::atomic<uint64_t> dropped_ { 0 };
    uint64_t dropped_reported_ = 0; // under drain_mutex_
    std::mutex drain_mutex_;
};

} // namespace tenz_console
