#pragma once
// One line of a message, for texts that must fit one console line: LibTorch's messages carry
// TorchScript source and C++ frames after their first line. Any thread; waits on nothing.
#include <string>

// The line that says what went wrong: the first one, except for an error raised inside the
// TorchScript interpreter, whose first line only says so and whose last line holds the model's
// own exception ("AssertionError: gain out of range").
inline std::string reason_line(const std::string& text) {
    const size_t end = text.find_first_of("\r\n");
    if (end == std::string::npos)
        return text;
    if (text.compare(0, end, "The following operation failed in the TorchScript interpreter.") != 0)
        return text.substr(0, end);
    size_t last_end = text.find_last_not_of("\r\n");
    const size_t start = text.find_last_of("\r\n", last_end);
    return text.substr(start + 1, last_end - start);
}
