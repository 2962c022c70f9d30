/*
 * Has mkdtemp create a uniquely named folder, and builds paths inside it without creating the
 * files.
 */
#include "tests/backend/scratch_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenz-backend-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder for test files");
    root = pattern;
}

ScratchFolder::~ScratchFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::string ScratchFolder::file(const std::string& name) const { return root + "/" + name; }
