#pragma once
// The lock-free meeting point of the setting units on a real-time server and the threads that
// call the model: one SettingSlot per setting of one load. TenzSet leaves a number in its slot,
// TenzGet reads the value last read back from the model; both are single atomic words, so the
// audio thread never waits and never sees half a value.
//
// Who writes what, and in which order:
// - `written` is stored by TenzSet (any audio or DSP thread) as value, writer tag and the pending
//   bit in one word; the thread that applies writes (a unit's worker, or the non-real-time thread)
//   clears the pending bit with a compare-and-swap and then calls the setter with the value it
//   took. A write that lands between the two sets the bit again, so it is applied next time: no
//   write is lost, and the last one written is the last one applied.
// - "/tenz_set" (non-real-time thread) calls the setter itself and then replaces the writer tag
//   by the command's, so every playing TenzSet of that setting sees a word that is not its own and
//   writes its value again at its next block.
// - `value` is stored only by the thread that has just called the getter, under the model's
//   apply mutex, and read by TenzGet.
// - `readers` counts the real-time TenzGets bound to the slot (audio threads, atomic
//   increments); only settings with readers are read back after every inference.
// The remaining fields belong to the thread holding the apply mutex.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "realtime/nonblocking.hpp"

struct SettingSlot {
    // Bits 0-31: the float's bits; bit 32: not yet applied; bits 33-63: the writer's tag.
    std::atomic<uint64_t> written { 0 };
    // The float bits of the value last read back (0.0f when the getter failed).
    std::atomic<uint32_t> value { 0 };
    std::atomic<uint32_t> readers { 0 };

    // Set before the table is published, then only read: for the messages about this setting.
    const std::string* name = nullptr;
    uint16_t model_id = 0;

    // Under the apply mutex: whether a failure of the setter or getter has been printed since the
    // last success, so that a failure that repeats is printed once.
    bool setter_failure_printed = false;
    bool getter_failure_printed = false;
    // The getter of the last read-back failed; the message is printed once a TenzGet reads it.
    bool getter_failed = false;

    static constexpr uint64_t pending_bit = uint64_t(1) << 32;
    static constexpr int tag_shift = 33;
    // Writer tags are 31 bits; 0 is the command's, so no unit gets it.
    static constexpr uint32_t tag_mask = 0x7fffffffu;

    // The word a writer stores: its tag and the value, without the pending bit.
    static uint64_t word(uint32_t tag, float number) TENZ_NONBLOCKING {
        uint32_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        return (static_cast<uint64_t>(tag & tag_mask) << tag_shift) | bits;
    }
    static float number_of(uint64_t word) TENZ_NONBLOCKING {
        const uint32_t bits = static_cast<uint32_t>(word);
        float number;
        std::memcpy(&number, &bits, sizeof number);
        return number;
    }
    float read_value() const TENZ_NONBLOCKING {
        const uint32_t bits = value.load(std::memory_order_acquire);
        float number;
        std::memcpy(&number, &bits, sizeof number);
        return number;
    }
    void store_value(float number) {
        uint32_t bits;
        std::memcpy(&bits, &number, sizeof bits);
        value.store(bits, std::memory_order_release);
    }

    // Audio thread, wait-free: leaves `mine` (a word()) to be applied unless the slot holds it
    // already. True when the slot has a write waiting to be applied afterwards.
    bool write(uint64_t mine) TENZ_NONBLOCKING {
        const uint64_t seen = written.load(std::memory_order_acquire);
        if ((seen & ~pending_bit) == mine)
            return (seen & pending_bit) != 0;
        written.store(mine | pending_bit, std::memory_order_release);
        return true;
    }
    bool pending() const TENZ_NONBLOCKING { return (written.load(std::memory_order_acquire) & pending_bit) != 0; }

    // Applier, under the apply mutex: takes the waiting write, if any, clearing its pending bit.
    bool take(float& number) {
        uint64_t seen = written.load(std::memory_order_acquire);
        while (seen & pending_bit) {
            if (written.compare_exchange_weak(seen, seen & ~pending_bit, std::memory_order_acq_rel)) {
                number = number_of(seen);
                return true;
            }
        }
        return false;
    }
    // Non-real-time thread, after a command set the setting or a reload kept the slot: the
    // command's tag, keeping the pending bit (a TenzSet's write still waiting is applied after
    // the command, as it would have been a block later), so every TenzSet writes again.
    void mark_command() {
        uint64_t seen = written.load(std::memory_order_acquire);
        while (!written.compare_exchange_weak(seen, seen & (pending_bit | 0xffffffffu), std::memory_order_acq_rel)) {
        }
    }
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "setting slots need lock-free 64-bit atomics");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "setting slots need lock-free 32-bit atomics");

// A new writer tag for a TenzSet, never 0. Any thread, lock-free.
uint32_t next_setting_writer_tag() TENZ_NONBLOCKING;
