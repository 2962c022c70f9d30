/*
 * Runs one method of a TorchScript model on a fixed noise input, with loading, method lookup and
 * input creation all done in the constructor so that a timed call holds little but the inference.
 * The parameter reader loads the file separately and keeps nothing of it.
 */
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "bench/bare_torch.hpp"

namespace tenz_bench {

struct BareModel::Impl {
    torch::jit::Module module;
    std::unique_ptr<torch::jit::Method> method;
    std::vector<c10::IValue> inputs;
};

BareModel::BareModel(const std::string& path, const std::string& method, int in_channels, int in_length)
    : impl_(std::make_unique<Impl>()) {
    c10::InferenceMode guard;
    impl_->module = torch::jit::load(path);
    impl_->module.eval();
    impl_->method = std::make_unique<torch::jit::Method>(impl_->module.get_method(method));
    impl_->inputs.emplace_back(torch::randn({ 1, in_channels, in_length }));
}

// Defaulted here because unique_ptr can only delete Impl where its type is complete.
BareModel::~BareModel() = default;

void BareModel::call() {
    c10::InferenceMode guard;
    // The argument list is passed by value, so the stored inputs survive for the next call.
    at::Tensor out = (*impl_->method)(impl_->inputs).toTensor();
    // The result is dropped like a caller that only looks at it would: its memory goes back here.
    (void)out;
}

void BareModel::call_and_hold(int out_ratio) {
    c10::InferenceMode guard;
    // Without a dimension, repeat_interleave flattens first: a (1, 2, 4) result with out_ratio 512
    // becomes one row of 4096 values.
    at::Tensor out = (*impl_->method)(impl_->inputs).toTensor().repeat_interleave(out_ratio);
    (void)out;
}

std::vector<int> read_method_params(const std::string& path, const std::string& method) {
    try {
        torch::jit::Module module = torch::jit::load(path);
        at::Tensor params = module.attr(method + "_params").toTensor().to(torch::kLong);
        std::vector<int> values;
        for (int64_t i = 0; i < params.numel(); ++i)
            values.push_back(static_cast<int>(params[i].item<int64_t>()));
        return values;
    } catch (const std::exception&) {
        return {};
    }
}

void set_intra_op_threads(int count) { at::set_num_threads(count); }

int intra_op_threads() { return at::get_num_threads(); }

} // namespace tenz_bench
