#include "backend/load_warm_up.hpp"

#include "backend/backend.hpp"
#include "backend/voice.hpp"

#include <algorithm>

#include "backend/method_params.hpp"

namespace {

// A warm-up call whose input or output would hold more samples than this is left out: every idle
// worker makes these calls at once, and a model that declares a million channels would ask each
// for gigabytes. A unit of such a model pays its own first calls.
constexpr int64_t largest_warm_samples = int64_t(1) << 22;

} // namespace

bool warm_up_allowed(const torch::jit::Module& module) {
    try {
        if (!module.hasattr("warm_up"))
            return true;
        const c10::IValue wanted = module.attr("warm_up");
        return !(wanted.isBool() && !wanted.toBool());
    } catch (...) {
        return false;
    }
}

void warm_module(torch::jit::Module& module, const std::vector<std::string>& names, int size, int calls) {
    try {
        if (!warm_up_allowed(module))
            return;
        c10::InferenceMode inference_mode(true);
        for (const std::string& name : names) {
            if (!module.find_method(name))
                continue;
            const MethodParams params = read_method_params(module, name);
            if (!params.usable())
                continue;
            const int64_t buffer = std::max<int64_t>(size, std::max(params.in_ratio, params.out_ratio));
            if (params.in_dim * (buffer / params.in_ratio) > largest_warm_samples
                || params.out_dim * (buffer / params.out_ratio) > largest_warm_samples)
                continue;
            try {
                for (int k = 0; k < calls; ++k) {
                    std::vector<c10::IValue> inputs;
                    inputs.emplace_back(torch::zeros({ 1, params.in_dim, buffer / params.in_ratio }));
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
