#pragma once
// The audio-thread checker: a library that counts, on a thread inside a unit's constructor,
// calculation function or destructor (marked by the units' RtScope), every heap call, mutex lock
// and thread creation or join. Link it into a test, or preload it into a server
// (LD_PRELOAD=libtenz_rt_check.so); with TENZ_RT_CHECK_OUT set it appends its counts to that file
// when the process exits, one line: "scopes=N heap=N mutex=N threads=N".
#include <cstdint>

extern "C" {
struct TenzRtCounts {
    uint64_t scopes; // unit functions entered
    uint64_t heap; // malloc, calloc, realloc, free and the aligned variants
    uint64_t mutex; // pthread_mutex_lock and pthread_mutex_trylock
    uint64_t threads; // pthread_create and pthread_join
};

void tenz_rt_scope_enter();
void tenz_rt_scope_leave();
// A stand-in for the server pauses the count inside its own functions (a real server's
// allocator and printing are not ours to judge).
void tenz_rt_check_pause();
void tenz_rt_check_resume();
TenzRtCounts tenz_rt_check_counts();
void tenz_rt_check_reset();
}
