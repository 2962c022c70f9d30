#pragma once
// One buffer of a processing method played the way a unit's worker plays it: a MethodRunner over
// planar channels of n samples (channel k from k * n), both halves over the same buffer. Thread:
// the test thread that made it, or one thread the test gives it to.
#include "backend/backend.hpp"

#include <memory>
#include <string>
#include <vector>

struct MethodShape {
    int in_dim, in_ratio, out_dim, out_ratio;
};

class OneBuffer {
public:
    // What every output sample holds until a run writes it.
    static constexpr float untouched = -7.0f;

    // The method as the registry describes it to a unit: its four numbers read from the model now
    // (a method without them is held as 1, 1, 1, 1, which the runner then finds unfit).
    OneBuffer(Backend& backend, const std::string& method, int n);
    // The method as a unit made with these numbers holds it.
    OneBuffer(Backend& backend, const std::string& method, int n, MethodShape shape);

    // One buffer, as a unit's worker runs it.
    MethodRunner::Result run() { return runner->run(0); }
    std::vector<float> out_channel(int k) const;
    bool outputs_untouched() const;
    bool outputs_zero() const;

    const MethodShape shape;
    const int n;
    // Input channel k holds 100 * k + t at sample t until the test changes it.
    std::vector<float> in, out;
    std::unique_ptr<MethodRunner> runner;
};

// The first output sample of `method` for one channel of four ones, or OneBuffer::untouched when
// the run did not play (it failed, or the model has no such method).
float first_output_for_ones(Backend& backend, const std::string& method);

// Loads a model file the way the server does, from its bytes read whole: load_bytes's result
// (and its reason, when asked for).
int load_file(Backend& backend, const std::string& path, std::string* reason = nullptr);
