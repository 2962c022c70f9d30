#include "backend/load_warm_up.hpp"

#include "backend/backend.hpp"
#include "backend/voice.hpp"

#include <algorithm>

namespace {

// A method's four numbers (inDim, inRatio, outDim, outRatio), or false when they are unusable.
bool usable_params(torch::jit::Module& module, const std::string& name, int64_t params[4]) {
    try {
        const at::Tensor tensor = module.attr(name + "_params").toTensor();
        if (tensor.numel() < 4)
            return false;
        for (int64_t i = 0; i < 4; ++i)
            params[i] = tensor[i].item().toLong();
    } catch (...) {
        return false;
    }
    return *std::min_element(params, params + 4) >= 0 && params[1] >= 1 && params[3] >= 1;
}

// A warm-up call whose input or output would hold more samples than this is left out: every idle
// worker makes these calls at once, and a model that declares a million channels would ask each
// for gigabytes. A unit of such a model pays its own first calls.
constexpr int64_t largest_warm_samples = int64_t(1) << 22;

} // namespace

void warm_module(torch::jit::Module& module, const std::vector<std::string>& names, int size, int calls) {
    try {
        if (module.hasattr("warm_up")) {
            const c10::IValue wanted = module.attr("warm_up");
            if (wanted.isBool() && !wanted.toBool())
                return;
        }
        c10::InferenceMode inference_mode(true);
        for (const std::string& name : names) {
            int64_t params[4];
            if (!module.find_method(name) || !usable_params(module, name, params))
                continue;
            const int64_t buffer = std::max<int64_t>(size, std::max(params[1], params[3]));
            if (params[0] * (buffer / params[1]) > largest_warm_samples
                || params[2] * (buffer / params[3]) > largest_warm_samples)
                continue;
            try {
                for (int k = 0; k < calls; ++k) {
                    std::vector<c10::IValue> inputs;
                    inputs.emplace_back(torch::zeros({ 1, params[0], buffer / params[1] }));
                    module.get_method(name)(std::move(inputs), {});
                }
            } catch (...) {
                // This method says what is wrong with it elsewhere; the others are still warmed.
            }
        }
    } catch (...) {
    }
}

void Backend::warm_voice(const std::vector<int>& sizes) {
    try {
        torch::jit::Module scratch;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (loaded.load() == 0 || use_cuda)
                return;
            scratch = make_voice(*module);
            names = method_names;
        }
        for (int size : sizes)
            warm_module(scratch, names, size, 2);
    } catch (...) {
        // A voice that cannot be made is reported by the units that need one.
    }
}

std::vector<int> Backend::warm_sizes(int block) {
    constexpr int smallest = 64;
    constexpr int largest = 8192;
    int size = 1;
    const int ratio = largest_ratio();
    while (size < block || size < ratio || size < smallest)
        size <<= 1;
    std::vector<int> sizes;
    for (; size <= largest; size <<= 1)
        sizes.push_back(size);
    return sizes;
}
