#pragma once
// What the unit tests share: fixture models, loaded into the process's registry, and rendering a
// unit block by block through the server stand-in.
#include <cstdint>
#include <string>
#include <vector>

#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"

namespace tenz_test {

// The path of a model made by unit_models.py. The files are generated on first use and shared
// by the test processes through a directory named after the script's contents.
std::string unit_model(const std::string& file);

// Loads a fixture model under `id` into the process's registry (asserting success) and drops
// what the load printed.
ModelDesc* load_unit_model(Host& host, uint16_t id, const std::string& file);

// Runs the unit for `blocks` calls. Audio input k (unit input first_input + k) is fed from
// signals[k], zero past its end; the result holds every output channel over all calls.
std::vector<std::vector<float>> render(TestUnit& unit, int first_input, const std::vector<std::vector<float>>& signals,
                                       int blocks);

// A signal of `length` zeros with a 1 at `at`.
std::vector<float> impulse(size_t length, size_t at);

// The index of the first non-zero sample, or -1.
long first_nonzero(const std::vector<float>& signal);

// Waits until the worker of a TenzUGen has finished what it was given (a threaded unit's buffer
// runs after the block that posted it).
void await_worker(TestUnit& unit);

} // namespace tenz_test
