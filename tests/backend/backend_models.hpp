#pragma once
// The backend tests' models: the set "backend" of tests/models/ (backend.py), scripted on first use.
#include <string>

// The path of NAME.ts in the set. Test main thread (the first call runs the scripting process).
std::string backend_model(const std::string& name);
