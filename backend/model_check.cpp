// One test call of every processing method at load, so that a model whose methods cannot play
// is reported once, when it is loaded, rather than at every buffer.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"

#include <algorithm>

namespace {

std::string shape_text(const at::Tensor& tensor) {
    std::string text = "[";
    for (int64_t i = 0; i < tensor.dim(); ++i)
        text += (i ? ", " : "") + std::to_string(tensor.size(i));
    return text + "]";
}

std::string warning(const std::string& method, const std::string& text) {
    return "TenzBackend: warning: method " + method + " " + text;
}

// What is wrong with one method's result for a buffer of `size` samples, or "".
std::string result_fault(const std::string& name, const c10::IValue& result, const std::vector<int>& params,
                         int64_t size) {
    if (!result.isTensor())
        return warning(name, "returns " + result.tagKind() + ", not a tensor");
    const at::Tensor output = result.toTensor();
    if (output.scalar_type() == at::kDouble)
        return warning(name, "returns float64; its output is converted to float32");
    if (output.scalar_type() != at::kFloat)
        return warning(name, std::string("returns ") + c10::toString(output.scalar_type()) + ", not float32");
    const int64_t out_dim = params[2];
    const int64_t samples = size / params[3];
    if (output.dim() != 3 || output.size(0) != 1)
        return warning(name,
                       "returns shape " + shape_text(output) + " for one batch, expected [1, " + std::to_string(out_dim)
                           + ", " + std::to_string(samples) + "]");
    if (output.size(1) != out_dim)
        return warning(name,
                       "returns " + std::to_string(output.size(1)) + " channels, its " + name + "_params say "
                           + std::to_string(out_dim));
    if (output.size(2) != samples)
        return warning(name,
                       "returns " + std::to_string(output.size(2)) + " samples for a buffer of " + std::to_string(size)
                           + ", expected " + std::to_string(samples) + " (outRatio " + std::to_string(params[3]) + ")");
    return "";
}

} // namespace

// Non-real-time thread (or the checker's child); waits on `mutex` while the module is copied.
std::vector<std::string> Backend::test_methods() {
    std::vector<std::string> warnings;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        names = method_names;
    }
    if (names.empty()) {
        warnings.push_back("TenzBackend: warning: the model has no processing methods (no get_methods and no method "
                           "with <name>_params)");
        return warnings;
    }
    const int64_t size = largest_ratio();
    // The calls go to a copy: a model that keeps state (a counter, a filter's memory) must start
    // playing as it was loaded, not one test buffer later. A copy of the same class type, unlike
    // Module::clone, compiles nothing into the model's compilation unit, which would keep it.
    torch::jit::Module probe;
    {
        std::lock_guard<std::mutex> lock(mutex);
        probe = torch::jit::Module(module->_ivalue()->deepcopy());
    }
    c10::InferenceMode inference_mode(true);
    for (const std::string& name : names) {
        if (!probe.find_method(name)) {
            warnings.push_back(warning(name, "is listed by get_methods but not defined, and is left out"));
            continue;
        }
        // method_params is empty unless read_method_params calls the numbers usable; the registry
        // leaves such a method out as well.
        const std::vector<int> params = method_params(name);
        if (params.empty()) {
            warnings.push_back(warning(
                name, "has no usable " + name + "_params ([inDim, inRatio, outDim, outRatio]) and is left out"));
            continue;
        }
        try {
            std::vector<c10::IValue> inputs;
            inputs.emplace_back(torch::zeros({ 1, params[0], size / params[1] }));
            const c10::IValue result = probe.get_method(name)(std::move(inputs), {});
            const std::string fault = result_fault(name, result, params, size);
            if (!fault.empty())
                warnings.push_back(fault);
        } catch (...) {
            warnings.push_back(warning(name,
                                       "fails on a buffer of " + std::to_string(size)
                                           + (size == 1 ? " sample: " : " samples: ")
                                           + reason_line(exception_text(std::current_exception()))));
        }
    }
    return warnings;
}
