#pragma once
// Where a console line goes. Each message keeps the stream its users have always found it on.
#include <cstdint>

namespace tenz_console {

enum class Stream : uint8_t {
    post, // the server's post window: its print function (supernova's standard output, see plugin/)
    out, // the process's standard output (reports, the backend's device line)
    err, // the process's standard error (why a load failed, failures that repeat)
};

} // namespace tenz_console
