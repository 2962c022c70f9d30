#pragma once
// The one reader of a method's four numbers, "<name>_params" = [inDim, inRatio, outDim, outRatio]:
// the load's warm-up, the model check, the ratio rule and the registry's description (through
// Backend::method_params) all take them from here, so that what one of them calls usable the
// others call usable too. Includes LibTorch: backend only.
#include <torch/script.h>

#include <cstdint>
#include <string>
#include <vector>

struct MethodParams {
    enum class Status {
        missing, // no tensor "<name>_params" with four numbers
        unusable, // four numbers, but a negative one or a ratio below 1: the method is left out
        usable,
    };
    Status status = Status::missing;
    int64_t in_dim = 0;
    int64_t in_ratio = 0;
    int64_t out_dim = 0;
    int64_t out_ratio = 0;

    bool usable() const { return status == Status::usable; }
};

// Reads the method's numbers from `module`. Never throws. The caller's thread, holding whatever
// guards `module` (a module nobody else sees, or one read under the backend's mutex).
MethodParams read_method_params(const torch::jit::Module& module, const std::string& name);

// The four numbers as the backend hands them out: inDim, inRatio, outDim, outRatio, or empty when
// read_method_params does not call them usable. Never throws but for lack of memory; the same
// threads as read_method_params.
std::vector<int> usable_method_params(const torch::jit::Module& module, const std::string& name);
