#pragma once
// Holding off cancellation of the audio thread while it is inside our code.
//
// When a server quits, its audio driver may cancel the audio thread asynchronously, wherever it
// is. Cancelled inside the model library, the unwinding meets frames that must not throw and the
// process aborts; cancelled inside malloc or with a mutex held, worse. So the calculation
// functions that call into a model or the heap hold cancellation off, and let a pending one act
// only as their last statement, where nothing of ours is left to unwind.
#include <pthread.h>

#include "realtime/nonblocking.hpp"

// pthread_setcancelstate changes a word of the calling thread's own: no lock, no system call.

// Audio thread. Returns the state to hand to release_cancellation.
inline int hold_cancellation() TENZ_NONBLOCKING {
    int old = PTHREAD_CANCEL_ENABLE;
    TENZ_RT_CALL_BEGIN
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    TENZ_RT_CALL_END
    return old;
}

// Audio thread; a pending cancellation may act here, so call it last, with no object left alive.
inline void release_cancellation(int old) TENZ_NONBLOCKING {
    int ignored;
    TENZ_RT_CALL_BEGIN
    pthread_setcancelstate(old, &ignored);
    TENZ_RT_CALL_END
}
