#pragma once
// What the registry tests share: fixture model files, registries that live as long as the process
// (as the real one does), and a fixture with the server stand-in and a scratch directory.
#include <gtest/gtest.h>

#include <string>

#include "registry/model_registry.hpp"
#include "tests/host/host.hpp"

namespace tenz_test {

// The path of a file made by fixture_models.py. The files are generated on first use and shared
// by the test processes through a directory named after the script's contents.
std::string fixture_model(const std::string& file);

// The whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// A new, empty registry. Like the process's own it never frees its descriptions; it stays
// reachable to the end so that the leak checker knows that is intended.
ModelRegistry& new_registry(uint32_t id_space = 65536);

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Host host;
    ModelRegistry& registry = new_registry();
    // A fresh directory for files a test writes, removed afterwards.
    std::string scratch;
};

} // namespace tenz_test
