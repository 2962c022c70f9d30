#pragma once
// The fixture models of the set "commands" of tests/models/, and the info reports they give.
#include <cstdint>
#include <string>

namespace tenz_test {

// The path of a fixture model ("gain" or "encoder"); scripts the models on first use.
std::string fixture_model(const std::string& name);
// A path in a temporary folder of this process, removed at exit, for info files; nothing is
// created there.
std::string scratch_path(const std::string& name);

// The whole content of a file, or "<missing>" when it cannot be opened.
std::string read_file(const std::string& path);

// What the info report of each fixture model says when it is loaded under `idx` from `path`.
std::string gain_report(uint16_t idx, const std::string& path);
std::string encoder_report(uint16_t idx, const std::string& path);

} // namespace tenz_test
