#pragma once
// Which BLAS this process computes with. LibTorch from a distribution calls whatever
// libblas.so.3 the system points at, and the reference one is several times slower than an
// optimised one, so a user needs to see which one a server got.
#include <string>

struct MathLibrary {
    std::string name; // "OpenBLAS 0.3.21 ... (serial)", "reference BLAS", ...
    std::string path; // the file that was loaded, symbolic links resolved; empty when none was
};

// Looks at the libraries loaded into the process. Any non-real-time thread.
MathLibrary find_math_library();

// "TenzBackend: math library NAME (PATH)" and its line end, for the console. Any non-real-time thread.
std::string math_library_line();
