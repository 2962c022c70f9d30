#pragma once
// One TorchScript model, loaded with LibTorch. This header is free of LibTorch and of the server's
// headers so that every part of the plug-in can include it; only backend/*.cpp see LibTorch.
//
// Threads: load_module runs on the server's non-real-time thread; perform on a unit's worker
// thread (or the audio thread when a unit runs inline); the setting operations on the
// non-real-time and the audio thread. Every call into the module holds `mutex`, so callers on
// different threads wait for each other there and nowhere else. Values that belong to the module
// (names, parameter tensors, getter results) are copied out before the mutex is released, so a
// reload that drops the old module never races with a reader still holding a piece of it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torch {
namespace jit {
struct Module;
}
} // namespace torch

// One value returned by a model's getter, with the kind the registry needs to convert it.
struct AttributeValue {
    enum class Kind { Integer, Boolean, Double, Other };
    Kind kind = Kind::Other;
    int64_t integer = 0;
    bool boolean = false;
    double real = 0.0;
};

class Backend {
public:
    // Writes "using cuda" or "using cpu" to standard output.
    Backend();
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Loads a TorchScript file in place of the current module: 0 on success, 1 on failure (the
    // reason goes to standard error and the previous module stays in use). Non-real-time thread.
    int load_module(std::string path);
    // The same from the bytes of a model file already in memory (`path` only names it): the
    // server reads a file once, so the copy it checked is the copy it loads. Non-real-time thread.
    int load_bytes(const char* data, size_t size, std::string path);
    int load_bytes(const std::string& bytes, std::string path);
    // load_bytes that lets LibTorch's error out instead of printing it, for callers that word
    // the reason themselves (the checker's child process). Non-real-time thread.
    void load_bytes_or_throw(const char* data, size_t size, std::string path);
    // Calls each listed method once on zeros of the model's minimum buffer size and returns one
    // line per fault found ("TenzBackend: warning: ..."): no processing methods, a listed method
    // that is not defined, a test call that fails or returns the wrong type, dtype, shape or
    // channel or sample count. The calls go to a copy of the module, so its state is untouched.
    // Non-real-time thread (or the checker); waits on `mutex`.
    std::vector<std::string> test_methods();
    // True once a load has succeeded. Any thread, lock-free.
    bool module_loaded() const;

    // The model's processing methods ("get_methods", or, when it is missing or returns anything
    // but a list of strings, the methods that have "<name>_params"). Any thread.
    std::vector<std::string> list_methods();
    // inDim, inRatio, outDim, outRatio of a listed method, or empty when they cannot be read.
    std::vector<int> method_params(std::string name);
    // The largest input or output ratio over the listed methods, at least 1.
    int largest_ratio();
    // The model's settings ("get_attributes", or, as for the methods, the attributes that have
    // "<name>_params"). Any thread.
    std::vector<std::string> list_attributes();
    // The result of the getter "get_<name>" as a list of values. Throws when it cannot be read.
    std::vector<AttributeValue> read_attribute(std::string name);
    // Calls the setter "set_<name>" with the texts converted to its parameter types. Returns when
    // the setter returned 0, throws (a std::string, a conversion error of the standard library or
    // the tensor library's error) otherwise; fewer texts than parameters fail before the call.
    // Non-real-time and audio thread.
    void set_attribute(std::string name, std::vector<std::string> args);

    // Runs `method` over one buffer of n samples per channel. Writes out_buffers only when the
    // inference succeeded; never throws, failures are reported on standard output or error. A
    // method without input channels is given no buffers and an empty (batch, 0, time) input.
    // A unit's worker thread, or the audio thread of an offline render.
    void perform(std::vector<float*> in_buffers, std::vector<float*> out_buffers, int n, std::string method,
                 int n_batches);

    // Members in this order; they are read and replaced under `mutex` (loaded is atomic so that
    // module_loaded needs no lock).
    std::unique_ptr<torch::jit::Module> module;
    std::atomic<int32_t> loaded { 0 };
    std::string path;
    std::mutex mutex;
    std::vector<std::string> method_names;
    bool use_cuda = false;

private:
    // Calls the model's listing method `lister` (a method returning a list of strings) into
    // `names`; false, with `names` untouched, when the model has no such method or it returns
    // anything else. Takes `mutex` around the call.
    bool call_name_list(const std::string& lister, std::vector<std::string>& names);
};

// The conversion of a setter argument of boolean type: an integer greater than 0, or the word
// "true" in any case, is true; anything else is false.
bool parse_bool(const std::string& text);

// Holds LibTorch's intra-op parallelism on the calling thread to that thread alone. For threads
// that live for a single inference (a unit's worker): LibTorch keeps its intra-op pool per calling
// thread, so a fresh thread would build and tear down a whole pool for every model buffer, which
// costs far more than it shares and keeps the audio thread waiting at the next join.
void limit_intra_op_threads();
