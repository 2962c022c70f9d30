#pragma once
// LibTorch's intra-op threads as a worker sets them up for itself.
#include "engine/thread_scheduling.hpp"

// Gives the calling thread `threads` intra-op threads (OpenMP keeps the count per calling thread,
// and models run on the workers, not on the thread that set the process's count) and passes
// `own`, the calling thread's scheduling, on to the intra-op threads it started, which are named
// so that `ps -L` tells them apart. A worker, between two buffers; the engine's worker setup.
void set_up_worker_intra_op_threads(int threads, const tenz_engine::Scheduling& own);
