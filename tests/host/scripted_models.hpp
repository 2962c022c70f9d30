#pragma once
// Fixture models scripted by a Python file with Debian's torch, on first use, into a folder
// below `cache_root` named after the script's contents (a changed script makes a new folder).
#include <string>

namespace tenz_test {

// Runs `python script <folder>` once for all test processes and returns the folder. Processes run
// side by side: each one that finds no folder scripts into a temporary one of its own and renames
// it into place; the rename is atomic and the first one wins. Throws when the script fails.
std::string scripted_models(const std::string& python, const std::string& script, const std::string& cache_root);

} // namespace tenz_test
