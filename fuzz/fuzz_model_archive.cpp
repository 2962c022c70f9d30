// Damaged and mutated model archives into Backend::load_module.
//
// Input: a first byte 'S' means the rest is a list of archive members (stored_zip.hpp's record
// form) that is packed into a zip with correct checksums, so that mutations reach the unpickler
// and the TorchScript compiler; any other first byte means the rest is written to the model file
// as it is.
//
// One Backend lives across inputs and holds the identity model before each load, so every input
// also checks the failure contract: a failed load leaves the previous model loaded and in use.
// A successful load is then introspected and run the way the registry and the unit use it.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "fuzz/stored_zip.hpp"

#include <unistd.h>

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

std::string model_file;
std::string identity_file;
Backend* backend = nullptr;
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
    if (backend->path == identity_file)
        return;
    if (backend->load_module(identity_file) != 0)
        fail("the identity model does not load: " + identity_file);
}

// A buffer size the unit could choose for this method: a multiple of the ratios, within reason.
bool usable(const std::vector<int>& p) {
    return p.size() == 4 && p[0] >= 1 && p[0] <= 8 && p[2] >= 0 && p[2] <= 8 && p[1] >= 1 && p[1] <= 4096 && p[3] >= 1
        && p[3] <= 4096;
}

void run_method(const std::string& name, const std::vector<int>& p, int n) {
    std::vector<std::vector<float>> in(p[0], std::vector<float>(n)), out(p[2], std::vector<float>(n, 7.0f));
    for (auto& channel : in)
        for (int t = 0; t < n; ++t)
            channel[t] = std::sin(0.01f * static_cast<float>(t));
    std::vector<float*> in_ptrs, out_ptrs;
    for (auto& channel : in)
        in_ptrs.push_back(channel.data());
    for (auto& channel : out)
        out_ptrs.push_back(channel.data());
    backend->perform(in_ptrs, out_ptrs, n, name, 1);
}

// What the registry, the report and the units do with a model that has just loaded.
void exercise_loaded(uint8_t size_choice) {
    const std::vector<std::string> methods = backend->list_methods();
    for (const std::string& name : methods) {
        const std::vector<int> params = backend->method_params(name);
        if (!params.empty() && params.size() != 4)
            fail("method_params returned " + std::to_string(params.size()) + " values");
        if (!usable(params))
            continue;
        // The unit's sizes: the minimum, a power of two at or above it, and one that is not a
        // multiple of the input ratio (the unit may pass such a size).
        const int smallest = std::max(params[1], params[3]);
        const int sizes[] = { smallest, 1 << (6 + size_choice % 4), smallest + 1 };
        for (int n : sizes)
            if (n <= 8192)
                run_method(name, params, n);
    }
    if (backend->largest_ratio() < 1)
        fail("largest_ratio below 1");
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
    const char* tmp = std::getenv("TMPDIR");
    model_file = std::string(tmp ? tmp : "/tmp") + "/tenz-fuzz-archive-" + std::to_string(getpid()) + ".ts";
    identity_file = find_identity();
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
    {
        std::ofstream file(model_file, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    restore_identity();
    const int result = backend->load_module(model_file);
    if (result != 0 && result != 1)
        fail("load_module returned " + std::to_string(result));
    if (!backend->module_loaded())
        fail("module_loaded false after a load into a loaded backend");
    if (result == 1) {
        if (backend->path != identity_file)
            fail("a failed load changed the path to " + backend->path);
        if (backend->method_names != std::vector<std::string> { "forward" })
            fail("a failed load changed the method list");
    } else {
        if (backend->path != model_file)
            fail("a successful load kept the path " + backend->path);
        exercise_loaded(data[size - 1]);
    }
    swallowed.str({});
    std::remove(model_file.c_str());
    return 0;
}
