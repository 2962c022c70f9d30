// LibTorch first: it has a Backend of its own, and its headers must be parsed before ours
// puts one in the global namespace.
#include <torch/cuda.h>
#include <ATen/Parallel.h>
#include <torch/script.h>
#include <caffe2/serialize/read_adapter_interface.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"
#include "backend/load_warm_up.hpp"
#include "backend/voice.hpp"
#include "backend/method_params.hpp"
#include "backend/voice_upkeep.hpp"
#include "console/console.hpp"
#include "console/failure_log.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

// The process's console (and its failure log) is made here at the latest, off the audio thread,
// before anything can fail at a buffer.
Backend::Backend()
    : module(std::make_unique<torch::jit::Module>()), spare_voices(std::make_unique<SpareVoices>()),
      failure_log(&tenz_console::console().failures()) {
    use_cuda = torch::cuda::is_available();
    at::init_num_threads();
}

Backend::~Backend() {
    while (upkeep_pending.load(std::memory_order_acquire) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// The names a listing method returns, or false when it is missing or returns anything but a list
// of strings. The caller holds whatever lock guards `module`.
bool listed_names(torch::jit::Module& module, const std::string& lister, std::vector<std::string>& names) {
    try {
        // A list with an element that is not a string counts as no list at all: keeping the
        // strings before it would list those names twice once the fallback adds them again.
        std::vector<std::string> collected;
        c10::InferenceMode inference_mode(true);
        c10::IValue listed = module.get_method(lister)({}, {});
        for (const c10::IValue& element : listed.toList().vec())
            collected.push_back(element.toStringRef());
        names.insert(names.end(), collected.begin(), collected.end());
        return true;
    } catch (...) {
        return false;
    }
}

// Only the presence of "<method>_params" counts in the fallback.
std::vector<std::string> processing_methods(torch::jit::Module& module) {
    std::vector<std::string> names;
    if (listed_names(module, "get_methods", names))
        return names;
    for (const torch::jit::Method& method : module.get_methods()) {
        try {
            module.attr(method.name() + "_params");
            names.push_back(method.name());
        } catch (...) {
        }
    }
    return names;
}

// The bytes of a model file as LibTorch's archive reader sees a file: the same reads, the same
// messages for a damaged archive as a load by path gives.
class BytesAdapter : public caffe2::serialize::ReadAdapterInterface {
public:
    BytesAdapter(const char* data_, size_t size_) : data(data_), length(size_) { }
    size_t size() const override { return length; }
    size_t read(uint64_t pos, void* buf, size_t n, const char*) const override {
        if (pos >= length)
            return 0;
        const size_t count = std::min<size_t>(n, length - pos);
        std::memcpy(buf, data + pos, count);
        return count;
    }

private:
    const char* data;
    size_t length;
};

// Puts a freshly read module in place of the current one and lists its methods. Non-real-time
// thread; waits on `mutex`. The module was read without the lock, so inference on the old
// module goes on meanwhile.
void install(Backend& backend, torch::jit::Module local) {
    local.train(false);
    // The registry says "sending model to gpu" for a load that gets here.
    if (backend.use_cuda)
        local.to(c10::Device(c10::kCUDA, -1), false);
    // Listed before it is shared, so that the module, its method list and the generation change
    // in one hold of the mutex: a voice that sees the new generation finds the new list with it.
    std::vector<std::string> names = processing_methods(local);
    std::vector<std::vector<int>> numbers;
    for (const std::string& name : names)
        numbers.push_back(usable_method_params(local, name));
    std::lock_guard<std::mutex> lock(backend.mutex);
    *backend.module = local;
    backend.method_names = std::move(names);
    backend.method_numbers = std::move(numbers);
    // The new module starts from its own defaults; nothing of the old one's is replayed.
    backend.setting_writes.clear();
    backend.generation.fetch_add(1, std::memory_order_release);
    backend.loaded = 1;
}

// LibTorch's reading of a model, its complaint named after the file. The model's tensors are
// made in inference mode, as every call into the model runs: a weight made outside it costs each
// inference LibTorch's version counting (codec_large 7-9 % slower than the same model read in
// inference mode), and a tensor made outside it may not be updated in place inside it later, nor
// the other way round. Non-real-time thread.
template <class Read> torch::jit::Module read_module(const std::string& path, Read read) {
    try {
        c10::InferenceMode inference_mode(true);
        return read();
    } catch (...) {
        throw std::string("can't read " + path + ": "
                          + unreadable_model_text(exception_text(std::current_exception())));
    }
}

// A load that fails in any way must not reach the server's non-real-time thread as an exception:
// its reason becomes one line for the caller to print.
int failed_load(std::string* reason) {
    if (reason)
        *reason = "TenzBackend: " + exception_text(std::current_exception()) + "\n";
    return 1;
}

} // namespace

// Non-real-time thread; waits on `mutex` while another thread is inside the module.
void Backend::load_bytes_or_throw(const char* data, size_t size) {
    // In inference mode, as read_module reads (see there).
    c10::InferenceMode inference_mode(true);
    torch::jit::Module local = torch::jit::load(std::make_shared<BytesAdapter>(data, size), c10::nullopt);
    install_playable(local);
}

int Backend::load_bytes(const char* data, size_t size, const std::string& path, std::string* reason) {
    try {
        torch::jit::Module local = read_module(
            path, [&] { return torch::jit::load(std::make_shared<BytesAdapter>(data, size), c10::nullopt); });
        install_playable(local);
        return 0;
    } catch (...) {
        return failed_load(reason);
    }
}

bool Backend::module_loaded() const { return loaded.load() != 0; }

bool Backend::wait_for_voices(int timeout_ms) {
    for (int waited = 0;
         voices_held.load(std::memory_order_acquire) > 0 || upkeep_pending.load(std::memory_order_acquire) > 0;
         ++waited) {
        if (waited >= timeout_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Backend::unload() {
    std::lock_guard<std::mutex> lock(mutex);
    *module = torch::jit::Module();
    spare_voices->ready.clear();
    method_names.clear();
    method_numbers.clear();
    setting_writes.clear();
    loaded = 0;
    generation.fetch_add(1, std::memory_order_release);
}

namespace {

bool power_of_two(int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

} // namespace

// Non-real-time thread, on a module nobody else sees yet. A buffer size is a power of two, so a
// method with any other ratio could never be given a whole number of its samples; refused here,
// it cannot fail at every buffer later. Methods whose numbers cannot be read are left to the
// registry, which skips them.
std::string Backend::ratio_refusal(torch::jit::Module& candidate) {
    for (const std::string& name : processing_methods(candidate)) {
        const MethodParams params = read_method_params(candidate, name);
        if (params.status == MethodParams::Status::missing)
            continue;
        for (int64_t ratio : { params.in_ratio, params.out_ratio })
            if (!power_of_two(ratio))
                return "method " + name + " has ratio " + std::to_string(ratio) + ", ratios must be powers of two";
    }
    return std::string();
}

void Backend::install_playable(torch::jit::Module& local) {
    const std::string refusal = ratio_refusal(local);
    if (!refusal.empty())
        throw refusal;
    // Warmed before it is put in place: units playing the previous module under this id go on
    // meanwhile, without waiting on `mutex` for these calls. (On a GPU the calls would warm the
    // wrong device; that path is left cold.)
    const int warm = warm_size.load(std::memory_order_relaxed);
    if (warm > 0 && !use_cuda) {
        local.train(false);
        // On a voice of it, so that a model that keeps state starts playing from its file's.
        torch::jit::Module scratch = make_voice(local);
        warm_module(scratch, processing_methods(local), warm, 2);
    }
    install(*this, std::move(local));
    // The first notes after the load find their voices made.
    make_spare_voices();
}

void Backend::make_spare_voices() {
    // Offline renders wait for every buffer: a voice made at the note costs them nothing.
    if (warm_size.load(std::memory_order_relaxed) <= 0 || use_cuda)
        return;
    // An older module's spares are released once the mutex is free again (the upkeep thread takes
    // the mutex for it): theirs may be the last hold of that module.
    std::vector<SpareVoices::Spare> older;
    for (bool first = true;; first = false) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SpareVoices::Spare>& ready = spare_voices->ready;
        const uint64_t now = generation.load(std::memory_order_relaxed);
        if (first)
            spare_voices->taken = 0;
        try {
            for (SpareVoices::Spare& spare : ready)
                if (spare.generation != now)
                    older.push_back(std::move(spare));
        } catch (...) {
            // No room for the list: the rest go here, under the mutex, as they are erased.
        }
        ready.erase(std::remove_if(ready.begin(), ready.end(),
                                   [now](const SpareVoices::Spare& spare) { return spare.generation != now; }),
                    ready.end());
        if (loaded.load() == 0 || ready.size() >= spare_voices->ahead)
            break;
        try {
            ready.push_back({ make_voice(*module), now, last_setting_write.load(std::memory_order_relaxed) });
        } catch (...) {
            // Left to the note, which makes its own voice and says what is wrong.
            break;
        }
    }
    for (SpareVoices::Spare& spare : older)
        voice_upkeep().release(*this, spare.voice);
}

// Any thread; waits on `mutex`.
bool Backend::call_name_list(const std::string& lister, std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex);
    return listed_names(*module, lister, names);
}

// Any thread; waits on `mutex`.
std::vector<std::string> Backend::list_methods() {
    std::lock_guard<std::mutex> lock(mutex);
    return processing_methods(*module);
}
