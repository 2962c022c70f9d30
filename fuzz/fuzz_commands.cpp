// OSC argument lists into "/tenz_load", "/tenz_query" and "/tenz_set", interleaved with units
// built, run and freed on the server stand-in, as a client's messages and synths reach the
// plug-in in any order.
//
// The input is a program: each step sends one command with arguments of any OSC type (well
// formed, as the server hands them over) or acts on a unit. Texts that name files are drawn from
// a fixed list (copies of fixture models and a broken file, a missing file, a directory, info
// files, all in a scratch folder) so that a run can neither read devices nor write outside its scratch folder;
// free texts have their slashes replaced and are sent either as they are (a relative path: run
// the fuzzer from a scratch folder, as run_fuzzer.py does) or inside the scratch folder.
//
// Checked after every step: no command record left allocated and no block freed twice or
// foreign to a pool; after the last step, with every unit freed, no real-time block left; every
// output sample finite.
#include "tests/host/host.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tenz_test::Host;
using tenz_test::TestUnit;

Host* host = nullptr;
std::vector<std::string> model_paths;
std::vector<std::string> model_sources;
std::filesystem::path scratch;
std::ostringstream swallowed;
// Every successful "/tenz_load" with id -1 enters a new description that is never freed; past
// this many the fuzzer sends id 0 instead, so that a long run keeps its memory bounded.
int automatic_loads_left = 64;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_commands: %s\n", what.c_str());
    std::abort();
}

std::string fixture_dir() {
    const char* dir = std::getenv("TENZ_FUZZ_FIXTURES");
    return dir ? dir : TENZ_FUZZ_FIXTURE_DIR;
}

void be32(std::vector<char>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void padded(std::vector<char>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), 4 - text.size() % 4, '\0');
}

int32_t pick_int(FuzzedDataProvider& in) {
    static const int32_t special[] = { -1, 0, 1, 2, 3, 4, 65535, 65536, 65537, -2, -5, 70000, INT32_MIN, INT32_MAX };
    if (in.ConsumeBool())
        return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    return in.ConsumeIntegralInRange<int32_t>(-8, 8);
}

std::string pick_text(FuzzedDataProvider& in) {
    const size_t choice = in.ConsumeIntegralInRange<size_t>(0, 9);
    if (choice < model_paths.size() && choice < 6)
        return model_paths[choice];
    switch (choice) {
    case 6:
        return (scratch / ("info" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3)) + ".yaml")).string();
    case 7:
        return in.ConsumeBool() ? (scratch / "missing" / "info.yaml").string() : scratch.string();
    default: {
        std::string text = in.ConsumeRandomLengthString(64);
        for (char& c : text)
            if (c == '/' || c == '\0')
                c = '_';
        // A free text may be taken as a path: it names a file in the scratch folder.
        return in.ConsumeBool() ? text : (scratch / text).string();
    }
    }
}

// One OSC argument list: the type tags, then the arguments.
std::vector<char> make_args(FuzzedDataProvider& in, size_t& size) {
    std::string tags = ",";
    std::vector<char> data;
    const int count = in.ConsumeIntegralInRange<int>(0, 5);
    for (int k = 0; k < count; ++k) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
        case 2:
            tags += 'i';
            be32(data, static_cast<uint32_t>(pick_int(in)));
            break;
        case 3: {
            tags += 'f';
            const float value
                = in.ConsumeBool() ? static_cast<float>(pick_int(in)) + 0.7f : in.ConsumeFloatingPoint<float>();
            uint32_t bits;
            std::memcpy(&bits, &value, 4);
            be32(data, bits);
            break;
        }
        case 4:
        case 5:
        case 6:
            tags += 's';
            padded(data, pick_text(in));
            break;
        case 7: {
            tags += 'b';
            const std::string blob = in.ConsumeRandomLengthString(16);
            be32(data, static_cast<uint32_t>(blob.size()));
            data.insert(data.end(), blob.begin(), blob.end());
            data.insert(data.end(), (4 - blob.size() % 4) % 4, '\0');
            break;
        }
        case 8: {
            tags += in.ConsumeBool() ? 'd' : 'h';
            const uint64_t v = in.ConsumeIntegral<uint64_t>();
            be32(data, static_cast<uint32_t>(v >> 32));
            be32(data, static_cast<uint32_t>(v));
            break;
        }
        default:
            tags += in.PickValueInArray({ 'T', 'F', 'N' });
            break;
        }
    }
    std::vector<char> out;
    padded(out, tags);
    out.insert(out.end(), data.begin(), data.end());
    size = out.size();
    // The server's reader does not advance over 'd' and 'h' when asked for an integer and may then
    // read a text from their bytes; the zeros keep such a read inside the buffer, as the server's
    // own receive buffer does.
    out.insert(out.end(), 64, '\0');
    return out;
}

void send(FuzzedDataProvider& in) {
    static const char* names[] = { "/tenz_load", "/tenz_query", "/tenz_set" };
    const std::string name = names[in.ConsumeIntegralInRange<int>(0, 2)];
    size_t size = 0;
    std::vector<char> args = make_args(in, size);
    // Bound the descriptions an automatic id creates (see automatic_loads_left).
    if (name == "/tenz_load" && args[1] == 'i') {
        size_t at = 0;
        while (args[at] != '\0')
            ++at;
        at = (at + 4) & ~size_t(3);
        const bool automatic
            = args[at] == '\xff' && args[at + 1] == '\xff' && args[at + 2] == '\xff' && args[at + 3] == '\xff';
        if (automatic && automatic_loads_left-- <= 0)
            std::memset(&args[at], 0, 4);
    }
    const tenz_test::CommandDef* def = host->command(name);
    if (!def)
        fail("command not registered: " + name);
    sc_msg_iter iter(static_cast<int>(size), args.data());
    def->func(host->world(), def->user_data, &iter, nullptr);
}

struct LiveUnit {
    std::unique_ptr<TestUnit> unit;
    int outputs = 0;
};

void make_unit(FuzzedDataProvider& in, std::vector<LiveUnit>& units) {
    static const char* names[] = { "TenzUGen", "TenzSet", "TenzGet" };
    const std::string name = names[in.ConsumeIntegralInRange<int>(0, 2)];
    if (!host->unit_def(name) || units.size() >= 4)
        return;
    std::vector<float> inputs;
    inputs.push_back(static_cast<float>(pick_int(in)) + (in.ConsumeBool() ? 0.9f : 0.0f));
    inputs.push_back(static_cast<float>(in.ConsumeIntegralInRange<int>(-1, 3)));
    if (name == "TenzUGen") {
        static const int sizes[] = { -1, 0, 1, 3, 64, 100, 128, 512, 2048, 2049, 4096 };
        inputs.push_back(static_cast<float>(sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)]));
        const int channels = in.ConsumeIntegralInRange<int>(0, 3);
        for (int k = 0; k < channels; ++k)
            inputs.push_back(0.25f * static_cast<float>(k + 1));
    } else if (name == "TenzSet") {
        inputs.push_back(in.ConsumeBool() ? in.ConsumeFloatingPoint<float>() : 0.5f);
    }
    const int outputs = name == "TenzSet" ? 0 : in.ConsumeIntegralInRange<int>(name == "TenzGet" ? 1 : 0, 3);
    static const int blocks[] = { 1, 16, 64, 128 };
    const int block = blocks[in.ConsumeIntegralInRange<size_t>(0, std::size(blocks) - 1)];
    units.push_back({ host->make_unit(name, inputs, outputs, block, in.ConsumeBool()), outputs });
}

void run_units(FuzzedDataProvider& in, std::vector<LiveUnit>& units) {
    const int calls = in.ConsumeIntegralInRange<int>(1, 64);
    for (int c = 0; c < calls; ++c)
        for (auto& live : units) {
            live.unit->run();
            for (int k = 0; k < live.outputs; ++k)
                for (int t = 0; t < live.unit->block(); ++t)
                    if (!std::isfinite(live.unit->output(k)[t]))
                        fail("a unit wrote a sample that is not finite");
        }
}

// Command records come from the real-time pool, as the units' blocks do: a command leaves the
// pool as it found it.
void check_pools(const char* when, size_t rt_live_before) {
    if (host->rt_pool.live() != rt_live_before)
        fail(std::string("command records left allocated ") + when);
    if (host->nrt_pool.total_allocs() != 0)
        fail(std::string("a command record taken from the non-real-time pool ") + when);
    if (host->nrt_pool.bad_frees() != 0 || host->rt_pool.bad_frees() != 0)
        fail(std::string("a block freed twice or not from its pool ") + when);
}

} // namespace

void restore_models() {
    for (size_t k = 0; k < model_sources.size(); ++k)
        std::filesystem::copy_file(model_sources[k], model_paths[k], std::filesystem::copy_options::overwrite_existing);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(swallowed.rdbuf());
    std::cout.rdbuf(swallowed.rdbuf());
    const char* tmp = std::getenv("TMPDIR");
    scratch = std::filesystem::path(tmp ? tmp : "/tmp") / ("tenz-fuzz-commands-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    });
    // Copies in the scratch folder: a command may name a model file as its info file and write
    // the report over it; each input starts from fresh copies (see restore_models).
    const std::string dir = fixture_dir();
    for (const char* name :
         { "archives/identity", "archives/settings", "archives/ratios", "archives/conv", "broken/truncated" }) {
        const std::string source = dir + "/" + name + ".ts";
        model_sources.push_back(source);
        model_paths.push_back((scratch / std::filesystem::path(source).filename()).string());
    }
    model_paths.push_back((scratch / "no-such-model.ts").string());
    host = new Host();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    restore_models();
    std::vector<LiveUnit> units;
    for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1:
        case 2: {
            const size_t before = host->rt_pool.live();
            send(in);
            check_pools("after a command", before);
            break;
        }
        case 3:
            make_unit(in, units);
            break;
        case 4:
            run_units(in, units);
            break;
        default:
            if (!units.empty())
                units.erase(units.begin() + in.ConsumeIntegralInRange<size_t>(0, units.size() - 1));
            break;
        }
    }
    units.clear();
    check_pools("at the end", host->rt_pool.live());
    if (host->rt_pool.live() != 0)
        fail("real-time blocks left allocated after every unit and command ended");
    host->async_calls.clear();
    host->take_printed();
    swallowed.str({});
    return 0;
}
