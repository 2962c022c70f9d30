#pragma once
// Loading a model file the server has not seen before: read once, checked in the model checker's
// child process, then loaded from the same bytes. No LibTorch, no server headers.
//
// Threads: configure_model_checks at the plug-in's load; load_checked on the server's
// non-real-time thread. Never the audio thread.
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "loader/model_checker.hpp"

struct CheckSettings {
    // TENZ_TRUST_MODELS=1: files are loaded in the server without the checker.
    bool trusted = false;
    // The checker program, tenz_checker beside the plug-in's own file.
    std::string program;
    ModelChecker::Limits limits;
};

// The settings from the environment: TENZ_TRUST_MODELS, TENZ_CHECK_MEMORY_MB,
// TENZ_CHECK_CPU_SECONDS, TENZ_CHECK_TIMEOUT_SECONDS.
CheckSettings check_settings_from_environment();
// Replaces the process's settings and, unless files are trusted, starts the checker (without
// waiting for it).
void configure_model_checks(const CheckSettings& settings);

// Reads `path`, has it checked (or, for trusted files, test-calls its methods in the server) and
// loads the same bytes into `backend`. Prints nothing: on failure `reason` holds the lines that say
// why (for the standard error stream, each with its line end; empty when the checker had nothing
// to say) and the backend keeps its previous module; on success `warnings` holds the lines to show.
bool load_checked(Backend& backend, const std::string& path, std::vector<std::string>& warnings, std::string& reason);
