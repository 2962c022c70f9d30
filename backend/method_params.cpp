#include "backend/method_params.hpp"

MethodParams read_method_params(const torch::jit::Module& module, const std::string& name) {
    MethodParams params;
    int64_t numbers[4] = { 0, 0, 0, 0 };
    try {
        const at::Tensor tensor = module.attr(name + "_params").toTensor();
        if (tensor.numel() < 4)
            return params;
        // toInt throws for a number beyond 32 bits, which no channel count or ratio can be.
        for (int64_t i = 0; i < 4; ++i)
            numbers[i] = tensor[i].item().toInt();
    } catch (...) {
        // All four numbers or none: a half-read list would give a method wrong shapes.
        return params;
    }
    params.in_dim = numbers[0];
    params.in_ratio = numbers[1];
    params.out_dim = numbers[2];
    params.out_ratio = numbers[3];
    const bool usable = params.in_dim >= 0 && params.out_dim >= 0 && params.in_ratio >= 1 && params.out_ratio >= 1;
    params.status = usable ? MethodParams::Status::usable : MethodParams::Status::unusable;
    return params;
}

std::vector<int> usable_method_params(const torch::jit::Module& module, const std::string& name) {
    const MethodParams read = read_method_params(module, name);
    if (!read.usable())
        return {};
    return { static_cast<int>(read.in_dim), static_cast<int>(read.in_ratio), static_cast<int>(read.out_dim),
             static_cast<int>(read.out_ratio) };
}
