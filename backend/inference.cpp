// Running one processing method of the model over one buffer of multichannel audio.
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"
#include "backend/load_warm_up.hpp"
#include "backend/voice.hpp"
#include "backend/voice_upkeep.hpp"
#include "console/failure_log.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace {
// Every failure of one method counts as one kind, whatever its reason: a model that fails in
// several ways at once still prints one line per interval.
std::string failure_kind(const std::string& method) { return "TenzBackend: method " + method + " failed"; }

// The failure of one call, with its reason, to the backend's failure log. Never throws: out of
// memory even for the message, the failure goes unreported rather than end the server.
void report_failure(Backend& backend, const std::string& method, const std::exception_ptr& error) noexcept {
    try {
        const std::string kind = failure_kind(method);
        backend.failure_log->report(&backend, kind, kind + ": " + exception_text(error));
    } catch (...) {
    }
}
// Lets go of a voice: its module goes to the upkeep thread, which releases it under the backend's
// mutex (backend/voice_upkeep.hpp says why not here). Worker or non-real-time thread.
void let_go(Backend& backend, torch::jit::Module& voice) { voice_upkeep().release(backend, voice); }

// An input as the model takes it: moved to the current CUDA device when the backend runs there.
at::Tensor on_device(const Backend& backend, const at::Tensor& input) {
    return backend.use_cuda ? input.to(c10::Device(c10::kCUDA, -1)) : input;
}
} // namespace

struct MethodRunner::Tensors {
    // This runner's voice of the module, made from the module of `generation`; a reload puts
    // another module in place, which is how run notices that the voice must be made anew.
    torch::jit::Module voice;
    uint64_t generation = 0;
    // The number of the last setting write this voice has replayed.
    uint64_t settings_seen = 0;
    torch::jit::Function* function = nullptr;
    bool fits = false;
    bool resolved = false;
    // The old model's voice while a reload fades from it, its function, the samples faded so far
    // and its buffer of the current half.
    torch::jit::Module fading;
    torch::jit::Function* fading_function = nullptr;
    int faded = 0;
    std::vector<float> fade_buffer;
    at::Tensor input[2]; // (1, in_dim, n / in_ratio) views of the input halves
    at::Tensor output[2]; // (out_dim, n / out_ratio, out_ratio) or (out_dim, n) views of the output halves
    float* out_halves[2] = { nullptr, nullptr };
    torch::jit::Stack stack; // reused, so that a call does not grow a new one
    bool counted = false; // in Backend::voices_held
    // A voice was taken (from the model's spares, or made when none was left) since the last run:
    // after_run has the spares made up.
    bool refill_due = false;
    // The voice rehearse() calls, of the module of `generation` (null function: none), the half
    // the last run took its input from, and whether a rehearsal asked for the voice.
    torch::jit::Module rehearsal;
    torch::jit::Function* rehearsal_function = nullptr;
    int last_half = -1;
    bool rehearsal_wanted = false;
};

MethodRunner::MethodRunner(Backend& backend, const std::string& method, int in_dim, int in_ratio, int out_dim,
                           int out_ratio, int n, float* const in_halves[2], float* const out_halves[2])
    : backend_(backend), method_(method), in_dim_(in_dim), in_ratio_(in_ratio), out_dim_(out_dim),
      out_ratio_(out_ratio), n_(n), tensors_(std::make_unique<Tensors>()) {
    try {
        c10::InferenceMode inference_mode(true);
        const auto options = torch::TensorOptions().dtype(torch::kFloat32);
        for (int h = 0; h < 2; ++h) {
            if (in_dim_ == 0 || in_ratio_ < 1) {
                // A generator has no input channels but still learns its output length from the
                // input's time axis.
                tensors_->input[h] = torch::empty({ 1, 0, in_ratio_ > 0 ? n_ / in_ratio_ : 0 }, options);
            } else if (in_ratio_ == 1) {
                tensors_->input[h] = torch::from_blob(in_halves[h], { 1, in_dim_, n_ }, options);
            } else {
                // Decimation keeps the last sample of each group of in_ratio: a strided view, no copy.
                tensors_->input[h] = torch::from_blob(in_halves[h], { 1, in_dim_, n_ / in_ratio_, in_ratio_ }, options)
                                         .select(-1, in_ratio_ - 1);
            }
            if (out_dim_ > 0 && out_ratio_ == 1)
                tensors_->output[h] = torch::from_blob(out_halves[h], { out_dim_, n_ }, options);
            else if (out_dim_ > 0 && out_ratio_ > 1)
                tensors_->output[h]
                    = torch::from_blob(out_halves[h], { out_dim_, n_ / out_ratio_, out_ratio_ }, options);
        }
        tensors_->stack.reserve(4);
        tensors_->out_halves[0] = out_halves[0];
        tensors_->out_halves[1] = out_halves[1];
    } catch (...) {
        report_failure(backend_, method_, std::current_exception());
    }
}

MethodRunner::~MethodRunner() {
    const bool counted = tensors_->counted;
    let_go(backend_, tensors_->voice);
    let_go(backend_, tensors_->fading);
    let_go(backend_, tensors_->rehearsal);
    tensors_.reset();
    if (counted)
        backend_.voices_held.fetch_sub(1, std::memory_order_release);
}

void MethodRunner::note_holding() {
    Tensors& t = *tensors_;
    const bool holding = t.fits || t.fading_function;
    if (holding == t.counted)
        return;
    t.counted = holding;
    if (holding)
        backend_.voices_held.fetch_add(1, std::memory_order_relaxed);
    else
        backend_.voices_held.fetch_sub(1, std::memory_order_release);
}

bool MethodRunner::resolve() {
    Tensors& t = *tensors_;
    // The old voice goes first: its state is the old module's, and its memory comes back as soon
    // as the upkeep thread has released it.
    let_go(backend_, t.voice);
    t.function = nullptr;
    // The rehearsal's voice is of the old module too: a new one is taken at a later buffer.
    let_go(backend_, t.rehearsal);
    t.rehearsal_function = nullptr;
    t.fits = false;
    t.resolved = true;
    std::vector<int> params;
    for (;;) {
        // The numbers are read under their own hold of the mutex: the generation read before and
        // checked after makes sure they belong to the module the voice is made from.
        const uint64_t generation = backend_.generation.load(std::memory_order_acquire);
        params = backend_.method_params(method_);
        std::lock_guard<std::mutex> lock(backend_.mutex);
        if (backend_.generation.load(std::memory_order_relaxed) != generation)
            continue;
        t.generation = generation;
        t.settings_seen = backend_.last_setting_write.load(std::memory_order_relaxed);
        if (backend_.loaded.load() == 0) {
            reason_ = "the model was freed";
            return false;
        }
        if (params.empty()) {
            reason_ = "the model has no method " + method_ + " now";
            return false;
        }
        if (params[0] != in_dim_ || params[1] != in_ratio_ || params[2] != out_dim_ || params[3] != out_ratio_) {
            reason_ = "it now takes " + std::to_string(params[0]) + " inputs at ratio " + std::to_string(params[1])
                + " and gives " + std::to_string(params[2]) + " outputs at ratio " + std::to_string(params[3]);
            return false;
        }
        // Made under the mutex, so that no setting changes the module while its state is copied;
        // the settings written so far are in the copy.
        try {
            Backend::SpareVoices& spares = *backend_.spare_voices;
            std::vector<Backend::SpareVoices::Spare>& ready = spares.ready;
            // A chord takes as many voices at once as it has notes: the next one finds that many.
            spares.taken += 1;
            spares.ahead = std::min<size_t>(std::max(spares.ahead, spares.taken), spare_voices_most);
            if (!ready.empty() && ready.back().generation == generation) {
                t.voice = std::move(ready.back().voice);
                t.settings_seen = ready.back().settings_seen;
                ready.pop_back();
            } else {
                t.voice = make_voice(*backend_.module);
            }
            t.refill_due = true;
        } catch (...) {
            reason_ = "its voice of the model could not be made: " + exception_text(std::current_exception());
            return false;
        }
        break;
    }
    if (!has_method(t.voice, method_)) {
        let_go(backend_, t.voice);
        reason_ = "the model lists method " + method_ + " but does not define it";
        return false;
    }
    t.function = &t.voice.get_method(method_).function();
    t.fits = true;
    return true;
}

void MethodRunner::prepare() {
    try {
        c10::InferenceMode inference_mode(true);
        resolve();
    } catch (...) {
        // The first run resolves again and reports what is wrong.
        tensors_->resolved = false;
    }
    note_holding();
}

void MethodRunner::sync_settings() {
    Tensors& t = *tensors_;
    if (!t.fits || backend_.last_setting_write.load(std::memory_order_acquire) == t.settings_seen)
        return;
    std::vector<Backend::SettingWrite> news;
    {
        std::lock_guard<std::mutex> lock(backend_.mutex);
        // A reload cleared the list: the voice is made anew at its next buffer anyway.
        if (backend_.generation.load(std::memory_order_relaxed) != t.generation)
            return;
        for (const Backend::SettingWrite& write : backend_.setting_writes)
            if (write.number > t.settings_seen)
                news.push_back(write);
        t.settings_seen = backend_.last_setting_write.load(std::memory_order_relaxed);
    }
    for (const Backend::SettingWrite& write : news) {
        try {
            call_setter(t.voice, write.name, write.args);
        } catch (...) {
            // The loaded module took this write; a voice that refuses it says so like a setter.
            try {
                const std::string kind = "TenzBackend: can't set attribute " + write.name;
                backend_.failure_log->report(&backend_, kind, kind + ": " + exception_text(std::current_exception()));
            } catch (...) {
            }
        }
    }
}

bool MethodRunner::rehearse() {
    Tensors& t = *tensors_;
    if (!rehearsing_ || !t.fits || t.last_half < 0 || t.fading_function)
        return false;
    if (!t.rehearsal_function) {
        t.rehearsal_wanted = true;
        return false;
    }
    try {
        c10::InferenceMode inference_mode(true);
        // The half the last run read stays as it was until the run after next: the unit fills the
        // other one meanwhile.
        t.stack.clear();
        t.stack.emplace_back(t.rehearsal._ivalue());
        t.stack.emplace_back(on_device(backend_, t.input[t.last_half]));
        t.rehearsal_function->run(t.stack);
    } catch (...) {
        // A failure is the buffer's to report, where it fails too; this voice is not tried again.
        let_go(backend_, t.rehearsal);
        t.rehearsal_function = nullptr;
        rehearsing_ = false;
    }
    t.stack.clear();
    return true;
}

void MethodRunner::take_rehearsal_voice() {
    Tensors& t = *tensors_;
    t.rehearsal_wanted = false;
    // A model that must not be called on a voice nobody hears is never rehearsed.
    if (!warm_up_allowed(t.voice)) {
        rehearsing_ = false;
        return;
    }
    // A load or a setting's write may hold the mutex for long: the worker tries again after its
    // next buffer rather than wait.
    std::unique_lock<std::mutex> lock(backend_.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        t.rehearsal_wanted = true;
        return;
    }
    // Taken without counting as a note's: the model keeps as many spares ready for notes as before.
    std::vector<Backend::SpareVoices::Spare>& ready = backend_.spare_voices->ready;
    if (!ready.empty() && ready.back().generation == t.generation) {
        try {
            t.rehearsal = std::move(ready.back().voice);
            ready.pop_back();
            t.rehearsal_function = &t.rehearsal.get_method(method_).function();
        } catch (...) {
            let_go(backend_, t.rehearsal);
            t.rehearsal_function = nullptr;
        }
    }
    // Either way the spares are made up (the next rehearsal asks again when none was left).
    t.refill_due = true;
}

void MethodRunner::after_run() {
    if (tensors_->rehearsal_wanted && tensors_->fits)
        take_rehearsal_voice();
    if (!tensors_->refill_due)
        return;
    tensors_->refill_due = false;
    voice_upkeep().refill(backend_);
}

std::vector<AttributeValue> MethodRunner::read_attribute(const std::string& name) {
    Tensors& t = *tensors_;
    if (!t.fits)
        return backend_.read_attribute(name);
    return read_getter(t.voice, name);
}

MethodRunner::Result MethodRunner::run(int half) {
    const Result result = run_voice(half);
    // After run_voice has returned: the old voice it may have let go of is gone by now.
    note_holding();
    return result;
}

MethodRunner::Result MethodRunner::run_voice(int half) {
    Tensors& t = *tensors_;
    try {
        c10::InferenceMode inference_mode(true);
        if (!t.input[half].defined())
            return Result::failed;
        // A reload that comes during a fade waits for its end: restarting the fade from the voice
        // being faded to would drop what the old voice still gave in one sample, a step. The voice
        // then fades once more, to whatever is loaded by then. A freed model goes silent at once.
        const bool reloaded = backend_.generation.load(std::memory_order_acquire) != t.generation;
        const bool mid_fade = t.fading_function != nullptr && backend_.loaded.load() != 0;
        if (!t.resolved || (reloaded && !mid_fade)) {
            // A reload of a model this voice plays: the old voice plays on for the fade.
            torch::jit::Module old_voice = t.voice;
            torch::jit::Function* old_function = t.function;
            const bool could_fade = t.fits && fade_samples_ > 0;
            resolve();
            if (could_fade && t.fits && backend_.loaded.load() != 0) {
                t.fading = std::move(old_voice);
                t.fading_function = old_function;
                t.faded = 0;
            }
            let_go(backend_, old_voice);
        }
        if (!t.fits) {
            if (t.output[half].defined())
                t.output[half].zero_();
            let_go(backend_, t.fading);
            t.fading_function = nullptr;
            return Result::unfit;
        }
        t.last_half = half;
        sync_settings();
        if (!t.fading_function || out_dim_ == 0)
            return call(half, t.voice, t.function);
        return crossfade(half);
    } catch (...) {
        report_failure(backend_, method_, std::current_exception());
        return Result::failed;
    }
}

MethodRunner::Result MethodRunner::crossfade(int half) {
    Tensors& t = *tensors_;
    const size_t samples = static_cast<size_t>(out_dim_) * static_cast<size_t>(n_);
    float* out = t.out_halves[half];
    // The old voice's buffer first, kept aside; then the new one's in its place, and the two mixed.
    t.fade_buffer.resize(samples);
    bool old_ran = false;
    try {
        old_ran = call(half, t.fading, t.fading_function) == Result::ran;
    } catch (...) {
    }
    if (old_ran)
        std::memcpy(t.fade_buffer.data(), out, samples * sizeof(float));
    const Result result = call(half, t.voice, t.function);
    if (result == Result::ran && old_ran) {
        for (int i = 0; i < n_; ++i) {
            const float gain = std::min(1.0f, static_cast<float>(t.faded + i + 1) / static_cast<float>(fade_samples_));
            for (int k = 0; k < out_dim_; ++k) {
                const size_t at = static_cast<size_t>(k) * static_cast<size_t>(n_) + static_cast<size_t>(i);
                out[at] = t.fade_buffer[at] + gain * (out[at] - t.fade_buffer[at]);
            }
        }
    }
    t.faded += n_;
    // Done, or an old voice that failed: the new one plays alone from now on.
    if (t.faded >= fade_samples_ || !old_ran) {
        let_go(backend_, t.fading);
        t.fading_function = nullptr;
        std::vector<float>().swap(t.fade_buffer);
    }
    return result;
}

MethodRunner::Result MethodRunner::call(int half, const torch::jit::Module& voice, torch::jit::Function* function) {
    Tensors& t = *tensors_;
    // The voice is this runner's alone: no lock around the call, other voices of the model run
    // theirs at the same time.
    t.stack.clear();
    t.stack.emplace_back(voice._ivalue());
    t.stack.emplace_back(on_device(backend_, t.input[half]));
    // The method's own function on the stack, without the by-name lookup, the argument vector and
    // the schema check of Method's call operator: the arguments are known.
    function->run(t.stack);
    const at::Tensor output = t.stack.back().toTensor();
    t.stack.clear();
    if (out_dim_ == 0)
        return Result::ran;
    // Audio is float: another floating type is converted, an integer result is a mistake.
    TORCH_CHECK(output.is_floating_point(), "expected a floating-point result, got ", output.scalar_type());
    // The usual result, a dense float tensor of the right size on the CPU, is copied (and held)
    // straight from its memory: the tensor operations below cost more than a small model.
    const int64_t frames = n_ / out_ratio_;
    if (output.device().is_cpu() && output.scalar_type() == at::kFloat && output.is_contiguous()
        && output.numel() == out_dim_ * frames) {
        const float* from = output.data_ptr<float>();
        float* to = t.out_halves[half];
        if (out_ratio_ == 1) {
            std::memcpy(to, from, sizeof(float) * static_cast<size_t>(out_dim_) * static_cast<size_t>(n_));
        } else {
            for (int64_t k = 0; k < out_dim_ * frames; ++k)
                for (int r = 0; r < out_ratio_; ++r)
                    *to++ = from[k];
        }
        return Result::ran;
    }
    // Another number of channels than the method declares is said as channels: as a length it
    // would read as a wrong number of samples.
    if (output.dim() >= 2 && output.size(-1) > 0) {
        const int64_t returned = output.numel() / output.size(-1);
        if (returned != out_dim_) {
            backend_.failure_log->report(&backend_, failure_kind(method_),
                                         "bad out_buffer size, expected " + std::to_string(out_dim_) + " buffers, got "
                                             + std::to_string(returned) + "! (method " + method_ + ")");
            return Result::failed;
        }
    }
    const at::Tensor channels = output.reshape({ out_dim_, -1 });
    const int64_t length = channels.size(1) * out_ratio_;
    if (length != n_) {
        const std::string kind = failure_kind(method_);
        backend_.failure_log->report(&backend_, kind,
                                     "model output size is not consistent, expected " + std::to_string(n_)
                                         + " samples, got " + std::to_string(length) + "! (method " + method_ + ")");
        return Result::failed;
    }
    // Sample-and-hold back to audio rate is the one copy into the unit's buffer.
    if (out_ratio_ == 1)
        t.output[half].copy_(channels);
    else
        t.output[half].copy_(channels.unsqueeze(-1).expand({ out_dim_, n_ / out_ratio_, out_ratio_ }));
    return Result::ran;
}
