#include "tests/registry/registry_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tenz_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Test processes run side by side: each one that finds no models generates them in a directory
// of its own and renames it into place; the rename is atomic and only the first one wins.
std::string make_model_dir() {
    namespace fs = std::filesystem;
    std::ostringstream name;
    name << TENZ_FIXTURE_CACHE << "/models-" << std::hex << std::hash<std::string> {}(read_file(TENZ_FIXTURE_SCRIPT));
    const std::string dir = name.str();
    if (fs::is_directory(dir))
        return dir;
    fs::create_directories(TENZ_FIXTURE_CACHE);
    std::string tmp = std::string(TENZ_FIXTURE_CACHE) + "/tmp-XXXXXX";
    if (!mkdtemp(tmp.data()))
        throw std::runtime_error("cannot create " + tmp);
    const std::string command = std::string(TENZ_PYTHON) + " '" + TENZ_FIXTURE_SCRIPT + "' '" + tmp + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("fixture models failed: " + command);
    if (std::rename(tmp.c_str(), dir.c_str()) != 0)
        fs::remove_all(tmp);
    return dir;
}

} // namespace

std::string fixture_model(const std::string& file) {
    static const std::string dir = make_model_dir();
    return dir + "/" + file;
}

ModelRegistry& new_registry(uint32_t id_space) {
    static auto* registries = new std::vector<ModelRegistry*>();
    registries->push_back(new ModelRegistry(id_space));
    return *registries->back();
}

void RegistryTest::SetUp() {
    std::string dir = std::filesystem::temp_directory_path().string() + "/tenz-registry-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    scratch = dir;
}

void RegistryTest::TearDown() {
    if (!scratch.empty())
        std::filesystem::remove_all(scratch);
}

} // namespace tenz_test
