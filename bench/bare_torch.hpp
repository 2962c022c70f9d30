#pragma once
// A model called with LibTorch alone, the way a program without the plug-in would: the method
// looked up once, its input tensor built once, then only the call. This is the baseline every
// plug-in figure is divided by. LibTorch stays inside bare_torch.cpp, so that the benchmarks that
// include the server's headers can use it too.
#include <memory>
#include <string>
#include <vector>

namespace tenz_bench {

class BareModel {
public:
    // Loads `path` and prepares a (1, in_channels, in_length) input of noise for `method`.
    BareModel(const std::string& path, const std::string& method, int in_channels, int in_length);
    ~BareModel();
    BareModel(const BareModel&) = delete;
    BareModel& operator=(const BareModel&) = delete;

    // One call of the method on the prepared input, in inference mode; the calling thread only.
    void call();
    // The same call followed by the hold back to audio rate that the plug-in applies to every
    // result (repeat_interleave by out_ratio), to show what that one operation costs.
    void call_and_hold(int out_ratio);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The four numbers "<method>_params" of a model file (inDim, inRatio, outDim, outRatio), read with
// LibTorch alone; empty when the file or the attribute cannot be read.
std::vector<int> read_method_params(const std::string& path, const std::string& method);

// LibTorch's intra-op thread count: set for this process (threads that start later take it up at
// their first parallel operation), and as seen by the calling thread.
void set_intra_op_threads(int count);
int intra_op_threads();

} // namespace tenz_bench
