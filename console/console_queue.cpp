/*
 * A ring that many threads fill and one drainer at a time empties. A poster claims a position by
 * advancing head_, formats into that slot and publishes it through the slot's sequence; drain
 * walks tail_ over published slots and hands each back for the next lap. The text belongs to the
 * poster from claim to publication, then to the drainer until it moves the sequence on.
 */
#include "console/console_queue.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tenz_console {

ConsoleQueue::ConsoleQueue() {
    for (size_t i = 0; i < slot_count; ++i)
        slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool ConsoleQueue::post(Stream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool posted = vpost(stream, format, args);
    va_end(args);
    return posted;
}

bool ConsoleQueue::vpost(Stream stream, const char* format, va_list args) {
    size_t position = head_.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &slots_[position & (slot_count - 1)];
        const size_t sequence = slot->sequence.load(std::memory_order_acquire);
        // Zero: the slot is free for this position. Negative: it has not been drained since the
        // last lap, so the ring is full (position 256 finds sequence 1 in slot 0, giving -255).
        // Positive: another poster took the position.
        const auto difference = static_cast<std::ptrdiff_t>(sequence - position);
        if (difference == 0) {
            if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (difference < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            position = head_.load(std::memory_order_relaxed);
        }
    }
    slot->stream = stream;
    // glibc formats %d, %u, %s and ordinary %f into a fixed buffer without the heap or a lock.
    TENZ_RT_CALL_BEGIN
    const int length = std::vsnprintf(slot->text, text_size, format, args);
    TENZ_RT_CALL_END
    // A cut message still ends its line, so that the next one starts on its own.
    if (length >= static_cast<int>(text_size) && slot->text[text_size - 2] != '\n')
        slot->text[text_size - 2] = '\n';
    slot->sequence.store(position + 1, std::memory_order_release);
    return true;
}

size_t ConsoleQueue::drain(Sink sink, void* context) {
    std::lock_guard<std::mutex> lock(drain_mutex_);
    size_t count = 0;
    for (;;) {
        Slot& slot = slots_[tail_ & (slot_count - 1)];
        // A slot claimed but not yet published stops the drain even when later ones are complete,
        // which keeps the order.
        if (slot.sequence.load(std::memory_order_acquire) != tail_ + 1)
            break;
        // The sink runs under drain_mutex_, so it must not call drain.
        sink(slot.stream, slot.text, context);
        // The sequence the poster one lap on expects: slot 0, drained at position 0, gets 256.
        slot.sequence.store(tail_ + slot_count, std::memory_order_release);
        ++tail_;
        ++count;
    }
    const uint64_t dropped_now = dropped();
    if (dropped_now != dropped_reported_) {
        char line[96];
        std::snprintf(line, sizeof line, "TenzBackend: %llu console messages dropped (too many at once)\n",
                      static_cast<unsigned long long>(dropped_now - dropped_reported_));
        dropped_reported_ = dropped_now;
        sink(Stream::post, line, context);
    }
    return count;
}

} // namespace tenz_console
