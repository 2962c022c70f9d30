#pragma once
// Fixture models scripted from tests/models/ with Debian's torch, on first use, into a shared
// cache folder below the build folder named after the scripts' contents.
#include <string>

namespace tenz_test {

// The folder holding the models of one set of tests/models/ (a script's name without ".py"),
// scripted once for all test processes by tests/models/script_models.py. Throws when scripting
// fails. Thread contract: test main thread (runs a child process).
std::string scripted_models(const std::string& set);

} // namespace tenz_test
