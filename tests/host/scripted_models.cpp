/*
 * Runs a Python script through the shell for one model set and returns the folder path that the
 * script prints.
 */
#include "tests/host/scripted_models.hpp"

#include <cstdio>
#include <stdexcept>

namespace tenz_test {

std::string scripted_models(const std::string& set) {
    const std::string command = std::string(TENZ_PYTHON) + " '" + TENZ_MODEL_SCRIPTS + "/script_models.py' '"
        + TENZ_MODEL_CACHE + "' '" + set + "'";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        throw std::runtime_error("cannot run " + command);
    std::string folder;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, child))
        folder += buffer;
    // pclose waits for the child and gives its exit status. Rejecting empty output here also keeps
    // pop_back valid below.
    if (pclose(child) != 0 || folder.empty())
        throw std::runtime_error("fixture models failed: " + command);
    // The script prints the folder and a newline.
    folder.pop_back();
    return folder;
}

} // namespace tenz_test
