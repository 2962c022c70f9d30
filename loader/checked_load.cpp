// The load path for model files, with the check in a child process in front of it.
#include "loader/checked_load.hpp"

#include "loader/model_bytes.hpp"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>

namespace {

// Set at the plug-in's load, read on the non-real-time thread afterwards.
CheckSettings settings;
// Null until configure_model_checks runs, and while files are trusted.
std::unique_ptr<ModelChecker> checker;

// Falls back on an unset, empty, partly numeric or out-of-range text, so "512x" leaves the
// default.
uint32_t positive_number(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The form !(value > 0) refuses a NaN too; the 4e9 bound keeps the cast within 32 bits.
    if (*end != '\0' || !(value > 0) || value > 4e9)
        return fallback;
    return static_cast<uint32_t>(value);
}

// The folder of the shared object this code is in: the plug-in, wherever the server found it.
std::string own_folder() {
    Dl_info info {};
    // dladdr looks up which loaded object holds this function's address; without an answer the
    // current folder is used.
    if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || !info.dli_fname)
        return ".";
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

} // namespace

CheckSettings check_settings_from_environment() {
    CheckSettings result;
    const char* trust = std::getenv("TENZ_TRUST_MODELS");
    result.trusted = trust && std::strcmp(trust, "1") == 0;
    result.program = own_folder() + "/tenz_checker";
    result.limits.memory_mb = positive_number("TENZ_CHECK_MEMORY_MB", result.limits.memory_mb);
    result.limits.cpu_seconds = positive_number("TENZ_CHECK_CPU_SECONDS", result.limits.cpu_seconds);
    const char* timeout = std::getenv("TENZ_CHECK_TIMEOUT_SECONDS");
    if (timeout && *timeout) {
        char* end = nullptr;
        const double seconds = std::strtod(timeout, &end);
        // Fractions of a second count: 1.5 gives 1500 ms. Below 4e6 seconds the product still fits
        // 32 bits.
        if (*end == '\0' && seconds > 0 && seconds < 4e6)
            result.limits.timeout_ms = static_cast<uint32_t>(seconds * 1000);
    }
    return result;
}

void configure_model_checks(const CheckSettings& fresh) {
    // The old checker is destroyed before the settings change, and trusted mode leaves none
    // behind.
    checker.reset();
    settings = fresh;
    if (settings.trusted)
        return;
    checker = std::make_unique<ModelChecker>(settings.program, settings.limits);
    checker->start();
}

bool load_checked(Backend& backend, const std::string& path, std::vector<std::string>& warnings, std::string& reason) {
    reason.clear();
    ModelBytes bytes;
    std::string error;
    if (!bytes.read(path, error)) {
        reason = error + "\n";
        return false;
    }
    // Without a checker only explicit trust lets a file through, so a call made before
    // configure_model_checks is refused.
    if (settings.trusted || !checker) {
        if (!settings.trusted) {
            reason = "TenzBackend: no model checker was set up; model files are not loaded unchecked\n";
            return false;
        }
        if (backend.load_bytes(bytes.data(), bytes.size(), path, &reason) != 0)
            return false;
        warnings = backend.test_methods();
        return true;
    }
    // The checker gets the descriptor of the bytes already read, the same ones load_bytes takes
    // below, so a file replaced on disk in between changes nothing.
    ModelChecker::Verdict verdict = checker->check(bytes.fd(), bytes.size());
    if (!verdict.passed) {
        if (!verdict.reason.empty())
            reason = verdict.reason + "\n";
        return false;
    }
    if (backend.load_bytes(bytes.data(), bytes.size(), path, &reason) != 0)
        return false;
    // Assigned only once the load has succeeded; on failure the caller's warnings stay as they
    // were.
    warnings = std::move(verdict.warnings);
    return true;
}
