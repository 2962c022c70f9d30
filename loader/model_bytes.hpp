#pragma once
// A model file read once into a sealed memfd and mapped read-only: the server loads from the
// mapping and the checker reads the same pages through the descriptor, so neither can see a file
// that changed on disk afterwards, and no copy of the bytes is made beyond the one read.
//
// Threads: the server's non-real-time thread. No LibTorch, no server headers.
#include <cstddef>
#include <string>

class ModelBytes {
public:
    ModelBytes() = default;
    ~ModelBytes();
    ModelBytes(const ModelBytes&) = delete;
    ModelBytes& operator=(const ModelBytes&) = delete;

    // Reads the file; false with a one-line reason in `error` when it cannot be read.
    bool read(const std::string& path, std::string& error);

    // The memfd (sealed against writes and resizing) and its mapping; data is null for an
    // empty file.
    int fd() const { return memfd; }
    const char* data() const { return mapped; }
    size_t size() const { return length; }

private:
    int memfd = -1;
    const char* mapped = nullptr;
    size_t length = 0;
};
