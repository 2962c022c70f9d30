#include "backend/math_library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The first loaded object whose file name starts with "libblas.so"; the dynamic linker loads
// only one for the soname LibTorch asks for.
std::string loaded_blas_path() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            const char* name = info->dlpi_name;
            if (name == nullptr || name[0] == '\0')
                return 0;
            const char* base = std::strrchr(name, '/');
            base = base != nullptr ? base + 1 : name;
            if (std::strncmp(base, "libblas.so", 10) != 0)
                return 0;
            *static_cast<std::string*>(data) = name;
            return 1;
        },
        &found);
    if (found.empty())
        return found;
    char resolved[PATH_MAX];
    return realpath(found.c_str(), resolved) != nullptr ? std::string(resolved) : found;
}

// Optimised BLAS libraries say what they are through functions of their own; a libblas.so.3 that
// brings none of them (in itself or the libraries it pulls in) is the reference implementation.
std::string name_of(void* blas) {
    using Text = const char* (*)();
    using Number = int (*)();
    if (auto config = reinterpret_cast<Text>(dlsym(blas, "openblas_get_config"))) {
        std::string name = config();
        if (auto parallel = reinterpret_cast<Number>(dlsym(blas, "openblas_get_parallel"))) {
            const int kind = parallel();
            name += kind == 0 ? " (serial)" : kind == 1 ? " (pthread)" : kind == 2 ? " (openmp)" : "";
        }
        return name;
    }
    if (auto version = reinterpret_cast<Text>(dlsym(blas, "bli_info_get_version_str")))
        return std::string("BLIS ") + version();
    if (dlsym(blas, "MKL_Get_Version_String") != nullptr)
        return "MKL";
    return "reference BLAS";
}

} // namespace

MathLibrary find_math_library() {
    MathLibrary library;
    library.path = loaded_blas_path();
    if (library.path.empty()) {
        library.name = "built into LibTorch";
        return library;
    }
    // Already loaded, so this only finds its handle; the handle's lookups reach the libraries it
    // depends on too (Debian's OpenBLAS libblas.so.3 is a thin layer over libopenblas.so.0).
    void* blas = dlopen(library.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    library.name = blas != nullptr ? name_of(blas) : "unknown";
    if (blas != nullptr)
        dlclose(blas);
    return library;
}

std::string math_library_line() {
    const MathLibrary library = find_math_library();
    std::string line = "TenzBackend: math library " + library.name;
    if (!library.path.empty())
        line += " (" + library.path + ")";
    return line + "\n";
}
