// Reading a model file into a sealed memfd.
#include "loader/model_bytes.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>

ModelBytes::~ModelBytes() {
    if (mapped)
        munmap(const_cast<char*>(mapped), length);
    if (memfd >= 0)
        close(memfd);
}

bool ModelBytes::read(const std::string& path, std::string& error) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        error = "TenzBackend: can't open " + path + ": " + strerror(errno);
        return false;
    }
    memfd = memfd_create("tenz-model", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) {
        error = "TenzBackend: can't read " + path + " into memory (" + strerror(errno) + ")";
        close(file);
        return false;
    }
    // The kernel copies from the page cache; reading to the end rather than to a size taken
    // first keeps a file that grows meanwhile whole, as a plain read would.
    for (;;) {
        const ssize_t copied = sendfile(memfd, file, nullptr, 1 << 24);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0) {
            error = "TenzBackend: can't read " + path + " (" + strerror(errno) + ")";
            close(file);
            return false;
        }
        if (copied == 0)
            break;
        length += static_cast<size_t>(copied);
    }
    close(file);
    fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (length == 0)
        return true;
    void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, memfd, 0);
    if (view == MAP_FAILED) {
        error = "TenzBackend: can't map " + path + " (" + strerror(errno) + ")";
        return false;
    }
    mapped = static_cast<const char*>(view);
    return true;
}
