#pragma once
// What a piece of code wrote to the process's standard output and standard error. Test thread only.
#include <functional>
#include <string>

struct Printed {
    std::string out;
    std::string err;
};

Printed capture_output(const std::function<void()>& code);
