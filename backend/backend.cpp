// LibTorch first: it has a Backend of its own, and its headers must be parsed before ours
// puts one in the global namespace.
#include <torch/cuda.h>
#include <ATen/Parallel.h>
#include <torch/script.h>
#include <caffe2/serialize/read_adapter_interface.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>

Backend::Backend() : module(std::make_unique<torch::jit::Module>()) {
    use_cuda = torch::cuda::is_available();
    at::init_num_threads();
    std::cout << (use_cuda ? "using cuda" : "using cpu") << std::endl;
}

Backend::~Backend() = default;

namespace {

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
void install(Backend& backend, torch::jit::Module local, std::string new_path) {
    local.train(false);
    if (backend.use_cuda) {
        std::cout << "sending model to gpu" << std::endl;
        local.to(c10::Device(c10::kCUDA, -1), false);
    }
    {
        std::lock_guard<std::mutex> lock(backend.mutex);
        *backend.module = local;
    }
    backend.loaded = 1;
    // list_methods takes the mutex itself.
    std::vector<std::string> names = backend.list_methods();
    std::lock_guard<std::mutex> lock(backend.mutex);
    backend.method_names = std::move(names);
    backend.path = std::move(new_path);
}

} // namespace

// Non-real-time thread; waits on `mutex` while another thread is inside the module.
int Backend::load_module(std::string new_path) {
    try {
        torch::jit::Module local = torch::jit::load(new_path, c10::nullopt);
        install(*this, std::move(local), std::move(new_path));
        return 0;
    } catch (...) {
        // A load that fails in any way must not reach the server's command thread as an exception.
        std::cerr << exception_text(std::current_exception()) << "\n";
        return 1;
    }
}

// Non-real-time thread; waits on `mutex` while another thread is inside the module.
void Backend::load_bytes_or_throw(const char* data, size_t size, std::string new_path) {
    install(*this, torch::jit::load(std::make_shared<BytesAdapter>(data, size), c10::nullopt), std::move(new_path));
}

int Backend::load_bytes(const char* data, size_t size, std::string new_path) {
    try {
        load_bytes_or_throw(data, size, std::move(new_path));
        return 0;
    } catch (...) {
        std::cerr << exception_text(std::current_exception()) << "\n";
        return 1;
    }
}

int Backend::load_bytes(const std::string& bytes, std::string new_path) {
    return load_bytes(bytes.data(), bytes.size(), std::move(new_path));
}

bool Backend::module_loaded() const { return loaded.load() != 0; }

// Any thread; waits on `mutex`.
bool Backend::call_name_list(const std::string& lister, std::vector<std::string>& names) {
    try {
        // A list with an element that is not a string counts as no list at all: keeping the
        // strings before it would list those names twice once the fallback adds them again.
        std::vector<std::string> collected;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c10::IValue listed = module->get_method(lister)({}, {});
            for (const c10::IValue& element : listed.toList().vec())
                collected.push_back(element.toStringRef());
        }
        names.insert(names.end(), collected.begin(), collected.end());
        return true;
    } catch (...) {
        return false;
    }
}

// Any thread; waits on `mutex`. Only the presence of "<method>_params" counts in the fallback.
std::vector<std::string> Backend::list_methods() {
    std::vector<std::string> names;
    if (call_name_list("get_methods", names))
        return names;
    std::lock_guard<std::mutex> lock(mutex);
    for (const torch::jit::Method& method : module->get_methods()) {
        try {
            module->attr(method.name() + "_params");
            names.push_back(method.name());
        } catch (...) {
        }
    }
    return names;
}
