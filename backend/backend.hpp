#pragma once
// One TorchScript model, loaded with LibTorch. This header is free of LibTorch and of the server's
// headers so that every part of the plug-in can include it; only backend/*.cpp see LibTorch.
//
// Threads: loads run on the server's non-real-time thread; inference (MethodRunner) on the
// workers only, never on an audio thread (inline units too hand their buffers to a worker); the
// setting operations on the non-real-time thread and the workers (the audio thread of an offline
// render too). Every call into the loaded module holds `mutex`, so callers on different threads
// wait for each other there. Values that belong to the module (names, parameter tensors, getter
// results) are copied out before the mutex is released, so a reload that drops the old module
// never races with a reader still holding a piece of it.
//
// Each MethodRunner plays its own voice of the module (see backend/voice.hpp): the weights are
// the loaded module's, the state is the voice's, and its inferences run without the mutex, beside
// the other voices'. The loaded module itself never runs a buffer: it holds the state a new voice
// starts from (the file's, with the settings written since) and takes every setting first; each
// voice replays the settings written since it last looked before its next buffer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/nonblocking.hpp"

class FailureLog;

// How many voices of a model wait made for the next notes at first: a pattern's note and the one
// after it. Notes beyond that in the same moment (a chord, a multichannel expansion) make their
// own before their first buffer, and the model keeps as many waiting from then on, up to
// `spare_voices_most` (more voices than that share their workers anyway).
constexpr int spare_voices_ahead = 2;
constexpr int spare_voices_most = 16;

namespace torch {
namespace jit {
struct Module;
struct Function;
} // namespace jit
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
    // Looks for a CUDA device; prints nothing (device_line says what it found).
    Backend();
    // Waits for the voices' upkeep thread to be done with this backend's tasks. Non-real-time thread.
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // "using cuda" or "using cpu", with its line end: the device the models run on, for the
    // console. Any thread.
    const char* device_line() const { return use_cuda ? "using cuda\n" : "using cpu\n"; }
    // Loads the bytes of a model file already in memory (`path` only names it in messages) in
    // place of the current module: 0 on success, 1 on failure (the previous module stays in use,
    // and `reason`, when given, gets one line "TenzBackend: <why>" with its line end, for the
    // standard error stream). The server reads a file once, so the copy it checked is the copy it
    // loads. A method whose ratio is not a power of two refuses the file. Prints nothing.
    // Non-real-time thread.
    int load_bytes(const char* data, size_t size, const std::string& path, std::string* reason = nullptr);
    // load_bytes that lets LibTorch's error out instead of wording it, for callers that word
    // the reason themselves (the checker's child process). Non-real-time thread.
    void load_bytes_or_throw(const char* data, size_t size);
    // Calls each listed method once on zeros of the model's minimum buffer size and returns one
    // line per fault found ("TenzBackend: warning: ..."): no processing methods, a listed method
    // that is not defined, a test call that fails or returns the wrong type, dtype, shape or
    // channel or sample count. The calls go to a copy of the module, so its state is untouched.
    // Non-real-time thread (or the checker); waits on `mutex`.
    std::vector<std::string> test_methods();
    // Calls each processing method twice on silence at each of `sizes` on a throw-away voice of
    // the current module, on the calling thread, unless the model's attribute `warm_up` is False:
    // a worker's first calls at a size (its heap growing to the size's needs, LibTorch's caches)
    // are then paid before any unit needs them there. Never throws. Any thread but an audio
    // thread; waits on `mutex` while the voice is made.
    void warm_voice(const std::vector<int>& sizes);
    // The buffer sizes a real-time server warms its workers at for a server block of `block`:
    // the powers of two from the block, the model's largest ratio and 64 (whichever is largest)
    // to 8192. A unit of a larger buffer has that long to absorb a first call. The model checker
    // makes the same calls at warm_sizes(64), which holds every real server's set. Any thread but
    // an audio thread; waits on `mutex`.
    std::vector<int> warm_sizes(int block);
    // Lets go of the module: its weights and state go once the voices playing it have noticed
    // (at their next buffer, each making no new voice). Non-real-time thread; waits on `mutex`.
    void unload();
    // True once a load has succeeded, until an unload. Any thread, lock-free.
    bool module_loaded() const TENZ_NONBLOCKING;
    // Waits until no voice holds a piece of this backend's modules any more and what they let go
    // of is released, or `timeout_ms` has passed; true when so. After an unload, each playing
    // voice lets go at its next buffer, so its module's memory is free only then. Non-real-time
    // thread of a real-time server (offline, the voices' next buffers wait for the calling
    // thread); sleeps.
    bool wait_for_voices(int timeout_ms);

    // The model's processing methods ("get_methods", or, when it is missing or returns anything
    // but a list of strings, the methods that have "<name>_params"). Any thread.
    std::vector<std::string> list_methods();
    // Whether the module defines a method of that name (get_methods may list one it does not).
    // Any thread; waits on `mutex`.
    bool defines_method(const std::string& name);
    // inDim, inRatio, outDim, outRatio of a listed method as the module had them when it was put
    // in place, or empty when read_method_params found them missing or unusable (the load's check
    // then says the method is left out).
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
    // reason, or the tensor library's error) otherwise. Before the call, every text must be a
    // value of its parameter's type (a finite number as a whole for a float, a whole one for an
    // int; any text for a string) and there must be one per parameter (a setter without
    // parameters takes whatever "/tenz_set" carries); else the std::string names the text. An
    // accepted write is kept for the voices, which replay it before their next buffer.
    // Non-real-time thread and units' workers (and the rendering thread of an offline render).
    void set_attribute(std::string name, std::vector<std::string> args);

    // Members in this order; they are read and replaced under `mutex` (loaded is atomic so that
    // module_loaded needs no lock).
    std::unique_ptr<torch::jit::Module> module;
    std::atomic<int32_t> loaded { 0 };
    std::mutex mutex;
    std::vector<std::string> method_names;
    // Each listed method's numbers as method_params gives them, read when the module was put in
    // place (empty where they are missing or unusable).
    std::vector<std::vector<int>> method_numbers;
    bool use_cuda = false;
    // Counts the modules put in place (loads, reloads), so that a voice notices that it plays an
    // older one. Written under `mutex`, read by the voices' workers without it.
    std::atomic<uint64_t> generation { 0 };
    // The latest accepted write of each setting since the load, numbered, for the voices to
    // replay; `mutex` guards the list. A load clears it: the new module starts from its own
    // defaults.
    struct SettingWrite {
        uint64_t number;
        std::string name;
        std::vector<std::string> args;
    };
    std::vector<SettingWrite> setting_writes;
    std::atomic<uint64_t> last_setting_write { 0 };
    // The MethodRunners that hold a voice of one of this backend's modules now (the voice they
    // play or the one a reload fades from). Written by the runners' workers.
    std::atomic<int> voices_held { 0 };
    // The tasks of the voices' upkeep thread (backend/voice_upkeep.hpp) not yet done for this
    // backend: modules the voices let go of, which it releases under `mutex`, and spare voices to
    // make up.
    std::atomic<int> upkeep_pending { 0 };
    // When above 0, a load calls each processing method of the new module twice on silence of
    // this many samples before the module is put in place (see warm_module): a real-time server's
    // loads, so that a unit's first buffers are not late. Offline renders leave it 0, so that a
    // model that keeps state plays exactly as it was saved. Non-real-time thread, before a load.
    // Atomic: a worker reads it when it makes up a spare voice while a reload sets it.
    std::atomic<int> warm_size { 0 };
    // Voices of the current module made before any unit asks for one, so that a new note's first
    // buffer waits for no voice to be made (a copy of the model's state: hundreds of microseconds
    // even for a small model, more than an inline unit's first buffer may wait). Kept only where
    // loads warm (real time); `mutex` guards them. A voice taken from here replays the settings
    // written since it was made, so it plays exactly as one made at the note would.
    struct SpareVoices;
    std::unique_ptr<SpareVoices> spare_voices;
    // Makes voices of the current module until as many of it wait as the most notes that took
    // one between two such calls (at least `spare_voices_ahead`), and lets go of those of an
    // older one. Never throws (a voice that cannot be made is made at the note, which says why).
    // Any thread but an audio thread; waits on `mutex`, and holds it while each voice is made,
    // one voice at a time, so that a note that comes meanwhile takes one without waiting for all.
    void make_spare_voices();
    // Where failures at a buffer or a setting call are counted: the console's failure log, which
    // prints them (the backend prints nothing itself), unless a test gives its own before the
    // backend is used.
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
    void install_playable(torch::jit::Module& local);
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
// Starts the voices' upkeep thread (backend/voice_upkeep.hpp), once per process: it releases the
// modules voices let go of and makes the spare voices new notes take. Without it (a process that
// only checks models, a benchmark) each is done where it comes up. Non-real-time thread, at
// plug-in load.
void start_voice_upkeep();
// Makes LibTorch take the CPU tensors it allocates from then on from plain malloc (aligned here)
// rather than posix_memalign, whose holes grew the heap at every reload. Tensors allocated before
// keep their own deleter. Non-real-time thread, at plug-in load, before any model.
void use_malloc_for_tensors();

// One processing method of a model prepared for one unit's double buffers, as one voice of the
// model: the method resolved and the voice made once per load of the model, the input and output
// tensors laid over the unit's own buffers, so a call allocates nothing beyond what LibTorch's
// operators do and copies nothing the layout does not need. Created, run and destroyed on one
// worker thread (or the caller's, for tests and buffer processing).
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

    // Makes this voice of the model now, so that the first buffer does not wait for it. Never
    // throws; an unfit method is said at the first run.
    void prepare();
    // Runs the method over half `half` on this voice, after replaying the settings written since
    // the last buffer; a reload since then gives the voice a fresh state from the new module.
    // Never throws.
    Result run(int half);
    // Replays on this voice the settings written to the model since it last did. Never throws.
    void sync_settings();
    // Asks the upkeep thread for new spare voices of the model when this runner took one or found
    // none left (made here without that thread, after the run whose result is already handed
    // back). Never throws.
    void after_run();
    // Has rehearse() make its calls (an inline unit's runner: its audio thread waits for each
    // result). Before the first run.
    void set_rehearsing(bool on) { rehearsing_ = on; }
    // Calls the method on a second voice of the model, its own, over the input of the last run,
    // and drops the result: the call that follows finds the caches as a call made just before
    // left them. The runner's voice, its results and its state are untouched. True when the
    // model was called; the first call only asks for the second voice, which after_run then takes
    // from the model's spares. Between two runs; never throws.
    bool rehearse();
    // The getter "get_<name>" called on this voice (a value the model changes as it plays, such
    // as a count of buffers, is the voice's own), or on the loaded module while the voice has
    // none yet. Throws as Backend::read_attribute.
    std::vector<AttributeValue> read_attribute(const std::string& name);
    // Why the last run was unfit.
    const std::string& reason() const { return reason_; }
    // At a reload of the model, the voice of the old model plays on beside the new one for this
    // many samples and the output crossfades from it to the new one's (0: a hard switch).
    void set_fade(int samples) { fade_samples_ = samples; }

private:
    struct Tensors;
    // run without the bookkeeping of held voices.
    Result run_voice(int half);
    // Counts this runner in Backend::voices_held while it holds a voice, out once it holds none.
    void note_holding();
    // Resolves the method against the module now loaded and makes this voice of it; false
    // (reason_ set) when it is unfit.
    bool resolve();
    // One buffer of `voice` into out_halves[half]; throws what the call or the result throws.
    Result call(int half, const torch::jit::Module& voice, torch::jit::Function* function);
    // One buffer of the fade after a reload: the old voice and the new one, mixed.
    Result crossfade(int half);
    // Takes the rehearsal's voice from the model's spares, when one of the current module waits
    // and the backend's mutex is free (else at a later buffer).
    void take_rehearsal_voice();

    Backend& backend_;
    std::string method_;
    int in_dim_, in_ratio_, out_dim_, out_ratio_, n_;
    int fade_samples_ = 0;
    bool rehearsing_ = false;
    std::unique_ptr<Tensors> tensors_;
    std::string reason_;
};
