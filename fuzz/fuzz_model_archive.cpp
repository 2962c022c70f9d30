// Damaged and mutated model archives into Backend::load_bytes, as the server loads a file's bytes.
//
// Input: a first byte 'S' means the rest is a list of archive members (stored_zip.hpp's record
// form) that is packed into a zip with correct checksums, so that mutations reach the unpickler
// and the TorchScript compiler; any other first byte means the rest is written to the model file
// as it is.
//
// One Backend lives across inputs and holds the identity model before each load, so every input
// also checks the failure contract: a failed load leaves the previous model loaded and in use.
// A successful load is then introspected the way the registry reads it and each method run the
// way a unit's worker runs it, through MethodRunner.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "fuzz/stored_zip.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string identity_file;
std::string identity_bytes;
Backend* backend = nullptr;
// The generation of the backend's identity model; another means a later load succeeded.
uint64_t identity_generation = 0;
std::ostringstream swallowed;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_model_archive: %s\n", what.c_str());
    std::abort();
}

// The identity model's path; the build folder's fixtures/ links to the scripted fuzz set.
std::string find_identity() {
    if (const char* dir = std::getenv("TENZ_FUZZ_FIXTURES"))
        return std::string(dir) + "/archives/identity.ts";
    return TENZ_FUZZ_FIXTURE_DIR "/archives/identity.ts";
}

void restore_identity() {
    if (identity_generation != 0 && backend->generation.load() == identity_generation)
        return;
    if (backend->load_bytes(identity_bytes.data(), identity_bytes.size(), identity_file) != 0)
        fail("the identity model does not load: " + identity_file);
    identity_generation = backend->generation.load();
}

// Numbers a unit could be made with, within reason: the registry keeps a method whose numbers are
// not negative and whose ratios are at least 1 (a loaded model's ratios are powers of two).
bool usable(const std::vector<int>& p) {
    return p.size() == 4 && p[0] >= 0 && p[0] <= 8 && p[2] >= 0 && p[2] <= 8 && p[1] >= 1 && p[1] <= 4096 && p[3] >= 1
        && p[3] <= 4096;
}

// One unit's worker on this method: its runner made and prepared over both halves, one buffer
// played in each, with every setting written between them, so that the second buffer replays the
// writes on the voice before it plays, as a unit's next buffer does after a TenzSet.
void run_method(const std::string& name, const std::vector<int>& p, int n) {
    const size_t in_samples = static_cast<size_t>(p[0]) * static_cast<size_t>(n);
    const size_t out_samples = static_cast<size_t>(p[2]) * static_cast<size_t>(n);
    std::vector<float> in(2 * in_samples), out(2 * out_samples, 7.0f);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = std::sin(0.01f * static_cast<float>(i % static_cast<size_t>(n)));
    float* const in_halves[2] = { in.data(), in.data() + in_samples };
    float* const out_halves[2] = { out.data(), out.data() + out_samples };
    MethodRunner runner(*backend, name, p[0], p[1], p[2], p[3], n, in_halves, out_halves);
    runner.prepare();
    runner.run(0);
    for (const std::string& setting : backend->list_attributes()) {
        try {
            backend->set_attribute(setting, { "1" });
        } catch (...) {
            // A setter that refuses is reported by the registry; only a crash matters here.
        }
    }
    runner.run(1);
}

// What the registry, the report and the units do with a model that has just loaded.
void exercise_loaded(uint8_t size_choice) {
    const std::vector<std::string> methods = backend->list_methods();
    if (backend->largest_ratio() < 1)
        fail("largest_ratio below 1");
    for (const std::string& name : methods) {
        const std::vector<int> params = backend->method_params(name);
        if (!params.empty() && params.size() != 4)
            fail("method_params returned " + std::to_string(params.size()) + " values");
        if (!usable(params))
            continue;
        // The unit's sizes: the model's smallest buffer (its largest ratio) and a power of two at
        // or above it, as a unit chooses.
        const int smallest = backend->largest_ratio();
        const int sizes[] = { smallest, std::max(1 << (6 + size_choice % 4), smallest) };
        for (int n : sizes)
            if (n <= 8192)
                run_method(name, params, n);
    }
    for (const std::string& setting : backend->list_attributes()) {
        try {
            backend->read_attribute(setting);
        } catch (...) {
            // A failing getter is reported by the registry; only a crash matters here.
        }
        try {
            backend->set_attribute(setting, { "1" });
        } catch (...) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The backend's failure texts would drown the fuzzer's own output and slow it down.
    std::cerr.rdbuf(swallowed.rdbuf());
    std::cout.rdbuf(swallowed.rdbuf());
    identity_file = find_identity();
    {
        std::ifstream file(identity_file, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        identity_bytes = content.str();
    }
    at::set_num_threads(1);
    backend = new Backend();
    restore_identity();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string bytes;
    if (data[0] == 'S')
        bytes = tenz_fuzz::make_stored_zip(tenz_fuzz::parse_records(data + 1, size - 1));
    else
        bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    restore_identity();
    const int result = backend->load_bytes(bytes.data(), bytes.size(), "fuzzed.ts");
    if (result != 0 && result != 1)
        fail("load_bytes returned " + std::to_string(result));
    if (!backend->module_loaded())
        fail("module_loaded false after a load into a loaded backend");
    if (result == 1) {
        if (backend->generation.load() != identity_generation)
            fail("a failed load put another module in place");
        if (backend->method_names != std::vector<std::string> { "forward" })
            fail("a failed load changed the method list");
    } else {
        if (backend->generation.load() == identity_generation)
            fail("a successful load kept the previous module");
        exercise_loaded(data[size - 1]);
    }
    swallowed.str({});
    return 0;
}
