// What the model checker adds to a load. Per model, alternating in one process:
//   plain    the file read and loaded into the backend, nothing else (a load before the checker);
//   trusted  the same plus one test call per method in the server (TENZ_TRUST_MODELS=1);
//   checked  the server's load path: read, checked in a child of a warm checker, loaded;
// and the first load after the plug-in starts, when the checker is still starting its LibTorch.
//
//   tenz_bench_load_time --models DIR --checker PROGRAM --rounds N --json FILE
#include "backend/backend.hpp"
#include "bench/bench_util.hpp"
#include "loader/checked_load.hpp"
#include "loader/model_bytes.hpp"

using namespace tenz_bench;

namespace {

// Read as the server reads a file, into a sealed memfd.
void load_unchecked(Backend& backend, const std::string& path) {
    ModelBytes bytes;
    std::string error;
    bytes.read(path, error);
    backend.load_bytes(bytes.data(), bytes.size(), path);
}

} // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    const std::string models = args.get("--models", ".");
    const int rounds = static_cast<int>(args.number("--rounds", 20));
    const int first_rounds = static_cast<int>(args.number("--first-rounds", 3));
    CheckSettings settings;
    settings.program = args.get("--checker", "tenz_checker");

    std::vector<Json> cases;
    for (const std::string name : { "identity", "conv_small", "codec_large" }) {
        const std::string path = models + "/" + name + ".ts";
        const int count = name == "codec_large" ? std::max(3, rounds / 3) : rounds;
        Backend backend;
        std::vector<std::string> warnings;
        std::string reason; // why the last checked load failed, printed with the case

        std::vector<double> first;
        for (int i = 0; i < first_rounds; ++i) {
            configure_model_checks(settings);
            first.push_back(time_us([&] { load_checked(backend, path, warnings, reason); }));
        }

        std::vector<double> plain, trusted, checked;
        bool all_passed = true;
        auto run_plain = [&] { plain.push_back(time_us([&] { load_unchecked(backend, path); })); };
        auto run_trusted = [&] {
            trusted.push_back(time_us([&] {
                load_unchecked(backend, path);
                backend.test_methods();
            }));
        };
        auto run_checked = [&] {
            checked.push_back(
                time_us([&] { all_passed = load_checked(backend, path, warnings, reason) && all_passed; }));
        };
        // One of each first, untimed: the first load of a model in a process pays for more.
        run_plain();
        run_trusted();
        run_checked();
        plain.clear();
        trusted.clear();
        checked.clear();
        for (int i = 0; i < count; ++i) {
            if (i % 2 == 0) {
                run_plain();
                run_trusted();
                run_checked();
            } else {
                run_checked();
                run_trusted();
                run_plain();
            }
        }
        Json record;
        record.text("name", name).flag("all_passed", all_passed);
        record.stats("plain_us", plain).stats("trusted_us", trusted).stats("checked_us", checked);
        record.stats("first_checked_us", first);
        record.num("checked_minus_plain_us", median(checked) - median(plain));
        record.num("checked_over_plain", median(checked) / median(plain));
        record.num("checked_over_trusted", median(checked) / median(trusted));
        cases.push_back(record);
        std::printf("%s: plain %.1f ms, trusted %.1f ms, checked %.1f ms, first checked load %.1f ms\n", name.c_str(),
                    median(plain) / 1000, median(trusted) / 1000, median(checked) / 1000, median(first) / 1000);
        if (!all_passed)
            std::fprintf(stderr, "%s: a checked load failed: %s\n", name.c_str(), reason.c_str());
    }
    Json doc;
    doc.objects("cases", cases);
    write_json(args.get("--json", "load_time.json"), doc);
    return 0;
}
