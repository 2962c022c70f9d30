// LibTorch first: it has a Backend of its own, and its headers must be parsed before ours
// puts one in the global namespace.
#include <torch/cuda.h>
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"

#include <iostream>

Backend::Backend() : module(std::make_unique<torch::jit::Module>()) {
    use_cuda = torch::cuda::is_available();
    at::init_num_threads();
    std::cout << (use_cuda ? "using cuda" : "using cpu") << std::endl;
}

Backend::~Backend() = default;

bool Backend::module_loaded() const { return loaded.load() != 0; }
