#pragma once
// Marks the stretches of code that run on an audio thread inside our units, for a checker that
// counts what the audio thread must not do there (heap, mutexes, threads). The checker defines the
// two functions (a test, or a library preloaded into a server); without one they are null and a
// scope costs two tests of a null pointer.
//
// Threads: the thread that runs the unit's constructor, calculation function or destructor.
#include "realtime/nonblocking.hpp"

extern "C" {
__attribute__((weak, visibility("default"))) void tenz_rt_scope_enter();
__attribute__((weak, visibility("default"))) void tenz_rt_scope_leave();
}

class RtScope {
public:
    // The checker's two functions only count, in thread-local and atomic words; the compiler
    // cannot see them, since a test or a preloaded library defines them.
    RtScope() TENZ_NONBLOCKING {
        TENZ_RT_CALL_BEGIN
        if (tenz_rt_scope_enter)
            tenz_rt_scope_enter();
        TENZ_RT_CALL_END
    }
    ~RtScope() TENZ_NONBLOCKING {
        TENZ_RT_CALL_BEGIN
        if (tenz_rt_scope_leave)
            tenz_rt_scope_leave();
        TENZ_RT_CALL_END
    }
    RtScope(const RtScope&) = delete;
    RtScope& operator=(const RtScope&) = delete;
};
