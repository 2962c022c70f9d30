// Reducing LibTorch's long error texts to the line a musician can act on.
#include <c10/util/Exception.h>
#include <torch/csrc/jit/frontend/error_report.h>

#include "backend/exception_text.hpp"

#include <cstdlib>
#include <cstring>

namespace {
// Reads the message of a compilation error without its what(), which renders the source range
// the error points at and can throw doing so (a damaged archive's range), inside a noexcept
// function: that ends the process. The report's streaming operator is a friend template; this
// specialisation of it copies the message text only.
struct MessageOnly {
    std::string* text;
};
} // namespace

namespace torch {
namespace jit {
template <> const ErrorReport& operator<< <MessageOnly>(const ErrorReport& report, const MessageOnly& target) {
    *target.text = report.ss.str();
    return report;
}
} // namespace jit
} // namespace torch

namespace {

bool read_verbose_switch() {
    const char* value = std::getenv("TENZ_VERBOSE");
    return value && *value && std::strcmp(value, "0") != 0;
}

// Read once, while the plug-in is loaded, so that no later caller touches the environment.
const bool verbose_at_load = read_verbose_switch();

// Our own failures are thrown as std::string; LibTorch and the standard library throw
// std::exception. Building the text may itself throw (a conversion, an allocation).
std::string full_text(const std::exception_ptr& error, bool whole) {
    try {
        std::rethrow_exception(error);
    } catch (const c10::Error& e) {
        return whole ? e.what() : e.what_without_backtrace();
    } catch (const torch::jit::ErrorReport& e) {
        std::string text;
        e << MessageOnly { &text };
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text ? text : "";
    }
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

std::string trimmed(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
}

} // namespace

bool verbose_messages() { return verbose_at_load; }

std::string reason_line(const std::string& text) {
    // The interpreter prefixes a model's error with its traceback; what the model raised is the
    // last line, after the source it points at.
    const bool traceback = text.find("Traceback of TorchScript") != std::string::npos;
    std::string chosen;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!blank(line)) {
            chosen = line;
            if (!traceback)
                break;
        }
        start = end + 1;
    }
    chosen = trimmed(chosen);
    // Errors the model raised are named as Python names them, without the module.
    const std::string builtins = "builtins.";
    if (chosen.compare(0, builtins.size(), builtins) == 0)
        chosen.erase(0, builtins.size());
    return chosen.empty() ? std::string("unknown error") : chosen;
}

std::string exception_text(const std::exception_ptr& error, bool whole) noexcept {
    try {
        std::string text = full_text(error, whole);
        if (!whole)
            return reason_line(text);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text.empty() ? std::string("unknown error") : text;
    } catch (...) {
        // Short enough for the string's own buffer: no allocation that could fail again.
        return "unknown error";
    }
}

std::string unreadable_model_text(const std::string& reason) {
    if (reason.find("PytorchStreamReader failed locating file") == std::string::npos)
        return reason;
    return "the file is not a TorchScript file (" + reason
        + "); torch.save writes tensors and modules for Python only: save the model with "
          "torch.jit.script(model).save(path)";
}
