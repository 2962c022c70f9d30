// Running one processing method of the model over one buffer of multichannel audio.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"

#include <cstring>
#include <iostream>
#include <string>

// A unit's worker thread (or the audio thread of an offline render); waits on `mutex` twice, once
// in method_params and once around the model call. The tensors around the call are prepared and
// copied out without the lock, so only the model calls of different callers are serialised.
void Backend::perform(std::vector<float*> in_buffers, std::vector<float*> out_buffers, int n, std::string method,
                      int n_batches) {
    // Nothing may leave here: the caller is a worker thread, where an exception ends the server.
    // Every failure, in the model call or around it, is reported the same way: its text on
    // standard error, the outputs untouched.
    try {
        c10::InferenceMode inference_mode(true);

        const std::vector<int> params = method_params(method);
        if (params.empty())
            return;
        const int64_t in_dim = params[0];
        const int64_t in_ratio = params[1];
        const int64_t out_dim = params[2];
        const int64_t out_ratio = params[3];
        if (loaded.load() == 0)
            return;

        at::Tensor input;
        if (in_dim == 0 && in_buffers.empty()) {
            // A generator has no input channels but still learns the length of its output from
            // its input's time axis.
            if (in_ratio < 1 || n % in_ratio != 0)
                throw std::string("buffer size " + std::to_string(n) + " is not a multiple of the input ratio "
                                  + std::to_string(in_ratio));
            input = torch::empty({ n_batches, 0, n / in_ratio });
        } else {
            std::vector<at::Tensor> channels;
            channels.reserve(in_buffers.size());
            for (float* buffer : in_buffers)
                channels.push_back(torch::from_blob(buffer, { 1, 1, n }));
            input = torch::cat(channels, 1);
            // Decimation keeps the last sample of each group of in_ratio samples.
            input = input.reshape({ in_dim, n_batches, -1, in_ratio }).select(-1, -1).permute({ 1, 0, 2 });
        }
        if (use_cuda)
            input = input.to(c10::Device(c10::kCUDA, -1));
        std::vector<c10::IValue> inputs;
        inputs.emplace_back(std::move(input));

        // An error of the model or of its result unwinds through the lock, so it is released
        // before the handler below prints.
        at::Tensor output;
        {
            std::lock_guard<std::mutex> lock(mutex);
            output = module->get_method(method)(std::move(inputs), {}).toTensor();
            // Sample-and-hold back to audio rate. At ratio 1 there is nothing to hold, and
            // repeat_interleave would still start the intra-op pool at every buffer.
            if (out_ratio != 1)
                output = output.repeat_interleave(out_ratio);
            output = output.reshape({ n_batches, out_dim, -1 });
            // float64 is taken as it is, converted; the load has warned about it once already.
            if (output.scalar_type() == at::kDouble)
                output = output.to(at::kFloat);
        }

        const int64_t out_channels = output.size(0) * output.size(1);
        if (out_channels != static_cast<int64_t>(out_buffers.size())) {
            std::cout << "bad out_buffer size, expected " << out_channels << " buffers, got " << out_buffers.size()
                      << "!\n";
            return;
        }
        if (output.size(2) != n) {
            std::cout << "model output size is not consistent, expected " << n << " samples, got " << output.size(2)
                      << "!\n";
            return;
        }

        at::Tensor result = output.to(c10::Device(c10::kCPU, -1)).reshape({ out_channels, -1 }).contiguous();
        const float* samples = result.data_ptr<float>();
        for (size_t k = 0; k < out_buffers.size(); ++k)
            std::memcpy(out_buffers[k], samples + k * n, sizeof(float) * n);
    } catch (...) {
        std::cerr << exception_text(std::current_exception()) << "\n";
    }
}
