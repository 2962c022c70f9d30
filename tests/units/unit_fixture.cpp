// gtest first: the server's headers define macros (Print, ...) that clash with its names.
#include <gtest/gtest.h>

#include "tests/units/unit_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace tenz_test {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Test processes run side by side: each one that finds no models writes them into a temporary
// directory of its own and renames it into place; the rename is atomic and the first one wins.
std::string make_model_dir() {
    namespace fs = std::filesystem;
    std::ostringstream name;
    name << TENZ_UNIT_FIXTURE_CACHE << "/models-" << std::hex
         << std::hash<std::string> {}(read_file(TENZ_UNIT_FIXTURE_SCRIPT));
    const std::string dir = name.str();
    if (fs::is_directory(dir))
        return dir;
    fs::create_directories(TENZ_UNIT_FIXTURE_CACHE);
    std::string tmp = std::string(TENZ_UNIT_FIXTURE_CACHE) + "/tmp-XXXXXX";
    if (!mkdtemp(tmp.data()))
        throw std::runtime_error("cannot create " + tmp);
    const std::string command = std::string(TENZ_PYTHON) + " '" + TENZ_UNIT_FIXTURE_SCRIPT + "' '" + tmp + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("fixture models failed: " + command);
    if (std::rename(tmp.c_str(), dir.c_str()) != 0)
        fs::remove_all(tmp);
    return dir;
}

} // namespace

std::string unit_model(const std::string& file) {
    static const std::string dir = make_model_dir();
    return dir + "/" + file;
}

ModelDesc* load_unit_model(Host& host, uint16_t id, const std::string& file) {
    ModelDesc* model = model_registry.load(id, unit_model(file));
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
    signal.at(at) = 1.0f;
    return signal;
}

long first_nonzero(const std::vector<float>& signal) {
    for (size_t i = 0; i < signal.size(); ++i)
        if (signal[i] != 0.0f)
            return static_cast<long>(i);
    return -1;
}

} // namespace tenz_test
