#include "backend/intra_op_threads.hpp"

#include <ATen/Parallel.h>

#include "backend/backend.hpp"

void set_intra_op_threads(int threads) {
    if (threads > 0)
        at::set_num_threads(threads);
}

int intra_op_threads() { return at::get_num_threads(); }

void set_up_worker_intra_op_threads(int threads, const tenz_engine::Scheduling& own) {
    if (threads <= 0)
        return;
    at::set_num_threads(threads);
    if (threads == 1)
        return;
    // One chunk per thread of the team: each of them runs this once and takes the worker's class
    // (OpenMP threads keep what they had when the team was made, and are reused for the worker's
    // later parallel regions).
    at::parallel_for(0, threads, 1, [&](int64_t, int64_t) {
        if (at::get_thread_num() == 0)
            return;
        tenz_engine::name_this_thread("tenz-intra-op");
        tenz_engine::apply_scheduling(0, own);
    });
}
