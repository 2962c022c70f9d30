// Reloading a model while other threads run it and use its settings.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "tests/backend/backend_models.hpp"
#include "tests/backend/captured_output.hpp"
#include "tests/backend/one_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

TEST(BackendReload, OtherThreadsSeeEitherModelWhole) {
    // Keep LibTorch's own thread pools out: only our locking is under test here.
    at::set_num_threads(1);
    try {
        at::set_num_interop_threads(1);
    } catch (...) {
        // Already fixed by an earlier use in this process; the pool is then idle anyway.
    }

    // Two models that agree on forward and gain but differ in every value and in their lists:
    // forward multiplies by gain, 2 or 3; the second also lists extra, at ratio 4.
    const std::string files[2] = { backend_model("scaling_double"), backend_model("scaling_triple") };
    constexpr int reloads = 40;
    constexpr int n = 64;

    std::atomic<bool> done { false };
    std::atomic<int> failed_loads { 0 }, mixed_outputs { 0 }, bad_reads { 0 }, failed_sets { 0 }, bad_lists { 0 };
    std::atomic<int> performs { 0 }, reads { 0 };

    Printed printed = capture_output([&] {
        Backend backend;
        ASSERT_EQ(load_file(backend, files[0]), 0);

        // A unit's worker: one voice, which a reload makes anew from the module then in place.
        std::thread performer([&] {
            OneBuffer buffer(backend, "forward", n, MethodShape { 1, 1, 1, 1 });
            for (int t = 0; t < n; ++t)
                buffer.in[t] = static_cast<float>(t + 1);
            while (!done.load() || performs.load() < 20) {
                std::fill(buffer.out.begin(), buffer.out.end(), OneBuffer::untouched);
                const bool ran = buffer.run() == MethodRunner::Result::ran;
                const float factor = buffer.out[0];
                bool whole = ran && (factor == 2.0f || factor == 3.0f);
                for (int t = 0; t < n; ++t)
                    whole = whole && buffer.out[t] == buffer.in[t] * factor;
                mixed_outputs += whole ? 0 : 1;
                ++performs;
            }
        });

        std::thread settings([&] {
            const std::vector<std::string> short_list { "forward" }, long_list { "forward", "extra" };
            while (!done.load() || reads.load() < 20) {
                try {
                    std::vector<AttributeValue> gain = backend.read_attribute("gain");
                    bad_reads += gain.size() == 1 && (gain[0].real == 2.0 || gain[0].real == 3.0) ? 0 : 1;
                } catch (...) {
                    ++bad_reads;
                }
                try {
                    backend.set_attribute("gain", { "0.5" });
                } catch (...) {
                    ++failed_sets;
                }
                const std::vector<std::string> methods = backend.list_methods();
                const int ratio = backend.largest_ratio();
                bad_lists += (methods == short_list || methods == long_list) ? 0 : 1;
                bad_lists += backend.method_params("forward") == std::vector<int> { 1, 1, 1, 1 } ? 0 : 1;
                bad_lists += (ratio == 1 || ratio == 4) ? 0 : 1;
                bad_lists += backend.list_attributes() == std::vector<std::string> { "gain" } ? 0 : 1;
                bad_lists += backend.module_loaded() ? 0 : 1;
                ++reads;
            }
        });

        for (int i = 1; i <= reloads; ++i)
            failed_loads += load_file(backend, files[i % 2]) == 0 ? 0 : 1;
        done = true;
        performer.join();
        settings.join();

        // The last file loaded is the one in place: scaling_double's gain is 2, scaling_triple's 3.
        EXPECT_EQ(backend.generation.load(), static_cast<uint64_t>(reloads + 1));
        const std::vector<AttributeValue> gain = backend.read_attribute("gain");
        ASSERT_EQ(gain.size(), 1u);
        EXPECT_EQ(gain[0].real, reloads % 2 == 0 ? 2.0 : 3.0);
        EXPECT_EQ(backend.method_names, std::vector<std::string> { "forward" });
    });

    EXPECT_EQ(failed_loads.load(), 0);
    EXPECT_EQ(mixed_outputs.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(failed_sets.load(), 0);
    EXPECT_EQ(bad_lists.load(), 0);
    EXPECT_EQ(printed.err, "");
}

} // namespace
