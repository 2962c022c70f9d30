#pragma once
// Marks the stretches of code that run on an audio thread inside our units, for a checker that
// counts what the audio thread must not do there (heap, mutexes, threads). The checker defines the
// two functions (a test, or a library preloaded into a server); without one they are null and a
// scope costs two tests of a null pointer.
//
// Threads: the thread that runs the unit's constructor, calculation function or destructor.
extern "C" {
__attribute__((weak, visibility("default"))) void tenz_rt_scope_enter();
__attribute__((weak, visibility("default"))) void tenz_rt_scope_leave();
}

class RtScope {
public:
    RtScope() {
        if (tenz_rt_scope_enter)
            tenz_rt_scope_enter();
    }
    ~RtScope() {
        if (tenz_rt_scope_leave)
            tenz_rt_scope_leave();
    }
    RtScope(const RtScope&) = delete;
    RtScope& operator=(const RtScope&) = delete;
};
