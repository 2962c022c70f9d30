#pragma once
// The calls a real-time load makes before its model plays. Backend internals only (LibTorch).
#include <torch/script.h>

#include <string>
#include <vector>

// False when the module's attribute `warm_up` is False: the model must not be called on silence or
// on a voice nobody hears (it writes somewhere outside itself). Never throws; any thread but an
// audio thread, on a module nobody changes meanwhile.
bool warm_up_allowed(const torch::jit::Module& module);

// Calls each of `names` `calls` times on silence of `size` samples (raised to a method's largest
// ratio), the results thrown away, unless the module's attribute `warm_up` is False. What LibTorch
// does once per method (the executor's profiling run and the plan it optimises from it, which
// every thread then shares) is then paid here, on the non-real-time thread, and not in the first
// unit's warm-up on its worker. Never throws: the load's test calls and the first buffer say what
// is wrong with a method. Non-real-time thread, on a module nobody else uses yet.
void warm_module(torch::jit::Module& module, const std::vector<std::string>& names, int size, int calls);
