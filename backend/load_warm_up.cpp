#include "backend/load_warm_up.hpp"

#include <algorithm>

#include "backend/method_params.hpp"

void warm_module(torch::jit::Module& module, const std::vector<std::string>& names, int size, int calls) {
    try {
        if (module.hasattr("warm_up")) {
            const c10::IValue wanted = module.attr("warm_up");
            if (wanted.isBool() && !wanted.toBool())
                return;
        }
        c10::InferenceMode inference_mode(true);
        for (const std::string& name : names) {
            if (!module.find_method(name))
                continue;
            const MethodParams params = read_method_params(module, name);
            if (!params.usable())
                continue;
            const int64_t buffer = std::max<int64_t>(size, std::max(params.in_ratio, params.out_ratio));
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
