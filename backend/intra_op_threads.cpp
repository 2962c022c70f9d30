#include <ATen/Parallel.h>

#include "backend/backend.hpp"

void limit_intra_op_threads() {
    if (at::get_num_threads() != 1)
        at::set_num_threads(1);
}
