#pragma once
// A voice of a model: the module as one synth plays it. Backend internals only (LibTorch).
#include <torch/script.h>

#include "backend/backend.hpp"

#include <string>
#include <vector>

// A new module object of the same type as `model` (so its methods are the model's own compiled
// functions, already optimised and warmed) whose parameters are the model's own tensors, shared,
// and whose other attributes (buffers, caches, counters, settings) are copies: a voice computes
// what the model would for that synth alone, and costs its state, never its weights. Submodules
// are voiced the same way. Throws LibTorch's error. Any thread but an audio thread; the caller
// keeps anyone from changing `model` meanwhile (the backend's mutex).
torch::jit::Module make_voice(const torch::jit::Module& model);

// A voice made ahead of the note that plays it: the module's generation it was made from and the
// number of the last setting write it holds, so that its taker replays only the later ones.
struct Backend::SpareVoices {
    struct Spare {
        torch::jit::Module voice;
        uint64_t generation = 0;
        uint64_t settings_seen = 0;
    };
    std::vector<Spare> ready;
    // The notes that took a voice (a spare or one of their own) since spares were last made up,
    // and how many to keep ready: the most such notes so far, within the limits above.
    size_t taken = 0;
    size_t ahead = spare_voices_ahead;
};

// Calls the setter "set_<name>" of `module` with the texts converted to its parameter types, as
// Backend::set_attribute describes (the same refusals), without recording the write. Any thread
// but an audio thread; the caller keeps others out of `module`.
void call_setter(torch::jit::Module& module, const std::string& name, const std::vector<std::string>& args);

// The getter "get_<name>" of `module`, as Backend::read_attribute describes. Any thread but an
// audio thread; the caller keeps others out of `module`.
std::vector<AttributeValue> read_getter(torch::jit::Module& module, const std::string& name);

// True when `module` has a method `name`; false also for a module that was never loaded.
bool has_method(const torch::jit::Module& module, const std::string& name);
