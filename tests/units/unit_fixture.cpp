// gtest first: the server's headers define macros (Print, ...) that clash with its names.
#include <gtest/gtest.h>

#include "tests/units/unit_fixture.hpp"

#include "tests/host/scripted_models.hpp"
#include "units/tenz_ugen.hpp"
#include "units/unit_work.hpp"

#include <thread>

namespace tenz_test {

std::string unit_model(const std::string& file) {
    static const std::string dir = scripted_models("units");
    // The static runs scripted_models once per process, at the first call; later calls only join
    // the path.
    return dir + "/" + file;
}

ModelDesc* load_unit_model(Host& host, uint16_t id, const std::string& file) {
    ModelDesc* model = model_registry.load(id, unit_model(file));
    // EXPECT does not end the test, so a failed load still returns null and the caller must check
    // it. The printed text is taken here only on failure.
    EXPECT_NE(model, nullptr) << host.take_printed();
    host.take_printed();
    return model;
}

std::vector<std::vector<float>> render(TestUnit& unit, int first_input, const std::vector<std::vector<float>>& signals,
                                       int blocks) {
    const int b = unit.block();
    const int outputs = static_cast<int>(unit.unit()->mNumOutputs);
    std::vector<std::vector<float>> out(outputs);
    for (int call = 0; call < blocks; ++call) {
        for (size_t k = 0; k < signals.size(); ++k) {
            float* in = unit.input(first_input + static_cast<int>(k));
            for (int i = 0; i < b; ++i) {
                // Position in the whole signal, not in the block: with b = 64, call 2 and i = 5 it
                // is 133, where a signal of 100 samples feeds 0.
                const size_t t = static_cast<size_t>(call) * b + i;
                in[i] = t < signals[k].size() ? signals[k][t] : 0.0f;
            }
        }
        unit.run();
        for (int k = 0; k < outputs; ++k)
            out[k].insert(out[k].end(), unit.output(k), unit.output(k) + b);
    }
    return out;
}

std::vector<float> impulse(size_t length, size_t at) {
    std::vector<float> signal(length, 0.0f);
    // at() throws when the position is not below length, so a length of 0 always throws.
    signal.at(at) = 1.0f;
    return signal;
}

long first_nonzero(const std::vector<float>& signal) {
    for (size_t i = 0; i < signal.size(); ++i)
        if (signal[i] != 0.0f)
            return static_cast<long>(i);
    return -1;
}

void await_worker(TestUnit& unit) {
    // Polls with no timeout; the unit must have its work object.
    while (!unit.as<TenzUGen>()->work->is_free())
        std::this_thread::yield();
}

} // namespace tenz_test
