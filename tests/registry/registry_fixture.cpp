/*
 * Backs the registry tests with whole-file reads, generated model paths, registries that are never
 * deleted, and a scratch directory made before each test and removed after it.
 */
#include "tests/registry/registry_fixture.hpp"

#include "tests/host/scripted_models.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tenz_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture_model(const std::string& file) {
    static const std::string dir = scripted_models("registry");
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
    // SetUp assigns scratch only once mkdtemp has succeeded, and GoogleTest runs TearDown even
    // after SetUp fails, hence the check.
    if (!scratch.empty())
        std::filesystem::remove_all(scratch);
}

} // namespace tenz_test
