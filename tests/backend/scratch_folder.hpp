#pragma once
// A folder for the files a test writes while it runs that are not models (damaged archives, text),
// and for paths that must not exist. Test thread only.
#include <string>

// A fresh folder under the system's temporary directory, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const;

private:
    std::string root;
};
