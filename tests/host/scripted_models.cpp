#include "tests/host/scripted_models.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace tenz_test {

std::string scripted_models(const std::string& python, const std::string& script, const std::string& cache_root) {
    namespace fs = std::filesystem;
    std::ifstream in(script, std::ios::binary);
    std::ostringstream source;
    source << in.rdbuf();
    std::ostringstream name;
    name << cache_root << "/models-" << std::hex << std::hash<std::string> {}(source.str());
    const std::string dir = name.str();
    if (fs::is_directory(dir))
        return dir;
    fs::create_directories(cache_root);
    std::string tmp = cache_root + "/tmp-XXXXXX";
    if (!mkdtemp(tmp.data()))
        throw std::runtime_error("cannot create " + tmp);
    const std::string command = python + " '" + script + "' '" + tmp + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("fixture models failed: " + command);
    if (std::rename(tmp.c_str(), dir.c_str()) != 0)
        fs::remove_all(tmp);
    return dir;
}

} // namespace tenz_test
