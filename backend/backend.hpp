#pragma once
// One TorchScript model, loaded with LibTorch. This header is free of LibTorch and of the server's
// headers so that every part of the plug-in can include it; only backend/*.cpp see LibTorch.
//
// Threads: load_module runs on the server's non-real-time thread; inference (MethodRunner) on the
// workers only, never on an audio thread (inline units too hand their buffers to a worker); the
// setting operations on the non-real-time thread, the workers (around each inference) and, in an
// offline render, the rendering thread. Every call into the module holds `mutex`, so callers on
// different threads wait for each other there and nowhere else. Values that belong to the module
// (names, parameter tensors, getter results) are copied out before the mutex is released, so a
// reload that drops the old module never races with a reader still holding a piece of it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/nonblocking.hpp"

class FailureLog;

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

    // Loads a TorchScript file in place of the current module: 0 on success, 1 on failure (one
    // line "TenzBackend: <reason>" on standard error, and the previous module stays in use). A
    // method whose ratio is not a power of two refuses the file. Non-real-time thread.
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
    bool module_loaded() const TENZ_NONBLOCKING;

    // The model's processing methods ("get_methods", or, when it is missing or returns anything
    // but a list of strings, the methods that have "<name>_params"). Any thread.
    std::vector<std::string> list_methods();
    // inDim, inRatio, outDim, outRatio of a listed method, or empty when read_method_params finds
    // them missing or unusable (the load's check then says the method is left out).
    std::vector<int> method_params(std::string name);
    // The largest input or output ratio over the listed methods, at least 1.
    int largest_ratio();
    // The model's settings ("get_attributes", or, as for the methods, the attributes that have
    // "<name>_params"). Any thread.
    std::vector<std::string> list_attributes();
    // The result of the getter "get_<name>" as a list of values. Throws when it cannot be read.
    std::vector<AttributeValue> read_attribute(std::string name);
    // Calls the setter "set_<name>" with the texts converted to its parameter types. Returns when
    // the setter returned 0 or True, throws (a std::string naming the result or the setter's own
    // reason, a conversion error of the standard library or the tensor library's error)
    // otherwise; fewer texts than parameters fail before the call, texts beyond them are ignored.
    // Non-real-time thread and units' workers (and the rendering thread of an offline render).
    void set_attribute(std::string name, std::vector<std::string> args);

    // Runs `method` over one buffer of n samples per channel, resolving it by name and copying
    // the channels in and out at every call (tests and benchmarks; units use MethodRunner).
    // Writes out_buffers only when the inference succeeded; never throws, failures go to failure_log under this
    // backend. A method without input channels is given no buffers and an empty
    // (batch, 0, time) input. Any thread but a real-time audio thread; waits on `mutex`.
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
    // When above 0, a load calls each processing method of the new module twice on silence of
    // this many samples before the module is put in place (see warm_module): a real-time server's
    // loads, so that a unit's first buffers are not late. Offline renders leave it 0, so that a
    // model that keeps state plays exactly as it was saved. Non-real-time thread, before a load.
    int warm_size = 0;
    // Where failures at a buffer or a setting call are counted and printed: the process's log,
    // unless a test gives its own before the backend is used.
    FailureLog* failure_log;

private:
    // Calls the model's listing method `lister` (a method returning a list of strings) into
    // `names`; false, with `names` untouched, when the model has no such method or it returns
    // anything else. Takes `mutex` around the call.
    bool call_name_list(const std::string& lister, std::vector<std::string>& names);
    // Why `candidate` cannot be played ("method crush has ratio 3, ...") or "" when it can.
    static std::string ratio_refusal(torch::jit::Module& candidate);
    // Puts a freshly read module in place of the current one, unless its ratios cannot play
    // (throws that refusal). Non-real-time thread; waits on `mutex`.
    void install_playable(torch::jit::Module& local, std::string new_path);
};

// The conversion of a setter argument of boolean type: a text that is a number greater than 0
// ("1", "0.5", "2.000000"), or the word "true" in any case, is true; anything else is false.
bool parse_bool(const std::string& text);

// Sets LibTorch's intra-op threads for the whole process (LibTorch keeps one number and applies
// it on each thread's first parallel work), so it must run before any model does. Non-real-time
// thread, at plug-in load.
void set_intra_op_threads(int threads);
// The number of intra-op threads the calling thread would use. Any thread but an audio thread.
int intra_op_threads();

// One processing method of a model prepared for one unit's double buffers: the method resolved
// once per load of the model, the input and output tensors laid over the unit's own buffers, so
// a call allocates nothing beyond what LibTorch's operators do and copies nothing the layout does
// not need. Created, run and destroyed on one worker thread.
class MethodRunner {
public:
    enum class Result {
        ran, // out_halves[half] holds the result
        failed, // the call failed (printed); out_halves[half] untouched
        unfit, // the model under this id no longer has the method with these counts and ratios;
        // out_halves[half] is zeroed, reason() says why
    };

    // Channel k of half h starts at in_halves[h] + k * n (out_halves likewise); n samples.
    MethodRunner(Backend& backend, const std::string& method, int in_dim, int in_ratio, int out_dim, int out_ratio,
                 int n, float* const in_halves[2], float* const out_halves[2]);
    ~MethodRunner();
    MethodRunner(const MethodRunner&) = delete;
    MethodRunner& operator=(const MethodRunner&) = delete;

    // Runs the method over half `half`. Never throws.
    Result run(int half);
    // Calls the method `calls` times on the second input half, which must hold silence (its unit
    // writes it only after the warm-up), at the real buffer size, the results thrown away,
    // so that LibTorch's first-call costs are paid on this thread before the first buffer. Skipped
    // for a model whose attribute `warm_up` is False (a model that counts its calls). Never throws.
    void warm_up(int calls);
    // Why the last run was unfit.
    const std::string& reason() const { return reason_; }

private:
    struct Tensors;
    // Resolves the method against the module now loaded; false (reason_ set) when it is unfit.
    bool resolve();

    Backend& backend_;
    std::string method_;
    int in_dim_, in_ratio_, out_dim_, out_ratio_, n_;
    std::unique_ptr<Tensors> tensors_;
    std::string reason_;
};
