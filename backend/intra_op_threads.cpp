#include <ATen/Parallel.h>

#include "backend/backend.hpp"

void set_intra_op_threads(int threads) {
    if (threads > 0)
        at::set_num_threads(threads);
}

int intra_op_threads() { return at::get_num_threads(); }
