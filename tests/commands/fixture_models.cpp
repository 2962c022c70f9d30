/*
 * Gives the command tests their paths and the texts they compare against. The expected reports are
 * put together by hand from a head and one block per method, so they stand apart from the code
 * that writes the real ones. Two function-local statics, the scripted models and the temporary
 * folder, hold the only state, and each is made on first use.
 */
#include "tests/commands/fixture_models.hpp"

#include "tests/host/scripted_models.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tenz_test {

namespace {

struct ModelFolder {
    std::string path;

    ModelFolder() {
        char pattern[] = "/tmp/tenz_commands_XXXXXX";
        // mkdtemp fills in the six X in place, so the pattern must be a writable array and is
        // copied only after the call.
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot create a temporary folder");
        path = pattern;
    }
    ~ModelFolder() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the process.
        std::filesystem::remove_all(path, ignored);
    }
};

ModelFolder& folder() {
    static ModelFolder instance;
    return instance;
}

std::string method_lines(const char* name, int in_dim, int in_ratio, int out_dim, int out_ratio) {
    std::ostringstream out;
    out << "    - name: " << name << "\n      inDim: " << in_dim << "\n      inRatio: " << in_ratio
        << "\n      outDim: " << out_dim << "\n      outRatio: " << out_ratio << "\n";
    return out.str();
}

std::string report_head(uint16_t idx, const std::string& path, int min_buffer_size) {
    return "- idx: " + std::to_string(idx) + "\n  modelPath: " + path
        + "\n  minBufferSize: " + std::to_string(min_buffer_size) + "\n  methods:\n";
}

} // namespace

std::string fixture_model(const std::string& name) {
    static const std::string models = scripted_models("commands");
    return models + "/" + name + ".ts";
}

std::string scratch_path(const std::string& name) { return folder().path + "/" + name; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string gain_report(uint16_t idx, const std::string& path) {
    return report_head(idx, path, 1) + method_lines("forward", 1, 1, 1, 1) + "  settings:\n    - gain\n    - mode\n";
}

std::string encoder_report(uint16_t idx, const std::string& path) {
    return report_head(idx, path, 512) + method_lines("forward", 1, 1, 1, 1) + method_lines("encode", 1, 512, 4, 512);
}

} // namespace tenz_test
