#pragma once
// Sleeping on a 32-bit atomic word and waking its sleepers, the monotonic clock the engine's
// schedules use, and the core a thread runs on. Linux futexes: a wake with nobody asleep costs one
// system call and takes no lock.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "realtime/nonblocking.hpp"

namespace tenz_engine {

// Nanoseconds on the monotonic clock. Any thread; a vDSO read, no system call.
inline int64_t monotonic_ns() TENZ_NONBLOCKING {
    timespec now;
    // The vDSO's clock: no system call, nothing to wait for.
    TENZ_RT_CALL_BEGIN
    clock_gettime(CLOCK_MONOTONIC, &now);
    TENZ_RT_CALL_END
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The core the calling thread runs on (-1: not known). Any thread; glibc reads it from what the
// kernel keeps for the thread in its memory (or the vDSO): no system call, nothing to wait for.
inline int current_cpu() TENZ_NONBLOCKING {
    TENZ_RT_CALL_BEGIN
    return sched_getcpu();
    TENZ_RT_CALL_END
}

// One step of a busy wait: tells the core that this thread spins, so that it spends less power
// and leaves its sibling hyperthread more. Any thread; no system call.
inline void spin_pause() TENZ_NONBLOCKING {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while `word` holds `expected`, at most `timeout_ns` (negative: without limit); may wake
// early. Any thread that may wait: never the audio thread of a real-time server.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeout_ns) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");
    timespec timeout;
    timespec* limit = nullptr;
    if (timeout_ns >= 0) {
        timeout.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
        limit = &timeout;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

// Wakes every thread asleep on `word`. Any thread; no lock, no allocation.
inline void futex_wake_all(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

} // namespace tenz_engine
