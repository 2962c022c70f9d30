// The checker's child: the only process that reads an untrusted file with LibTorch before the
// server does. It loads and uses the model exactly as the server's backend will.
#include <ATen/Parallel.h>
#include <torch/script.h>

#include "backend/backend.hpp"
#include "backend/exception_text.hpp"
#include "checker/model_check.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit value { soft, hard };
    setrlimit(resource, &value);
}

// The address space this process has mapped already: LibTorch's libraries, and with a CUDA build
// or a sanitizer, large reservations that hold no memory. The limit comes on top of it.
rlim_t mapped_bytes() {
    unsigned long long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

bool is_memory_failure(const std::string& text) {
    return text.find("not enough memory") != std::string::npos
        || text.find("can't allocate memory") != std::string::npos || text.find("bad_alloc") != std::string::npos;
}

} // namespace

[[noreturn]] void run_child(const check_protocol::CheckRequest& request, int fd, int out) {
    // The child must not outlive a checker that was killed while waiting for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int quiet = open("/dev/null", O_RDWR);
    if (quiet >= 0) {
        dup2(quiet, 1);
        dup2(quiet, 2);
    }
    const std::string memory_text = std::to_string(request.memory_mb) + " MB";
    std::string lines;
    try {
        // LibTorch creates its thread pools at the first set_num_threads; under an address-space
        // limit that creation can hang, so the pools come first and the limit after them.
        at::set_num_threads(1);
        Backend backend;
        limit(RLIMIT_CPU, request.cpu_seconds, request.cpu_seconds + 1);
        const rlim_t memory = mapped_bytes() + (static_cast<rlim_t>(request.memory_mb) << 20);
        limit(RLIMIT_AS, memory, memory);

        // The server's own pages, mapped: nothing is copied, and nothing can change them.
        const char* bytes = nullptr;
        if (request.size > 0) {
            void* view = mmap(nullptr, request.size, PROT_READ, MAP_SHARED, fd, 0);
            if (view == MAP_FAILED)
                throw std::string("the model checker could not map the file's bytes");
            bytes = static_cast<const char*>(view);
        }
        backend.load_bytes_or_throw(bytes, request.size);
        // What the registry reads after a load, in its order: a file that fails here fails there.
        for (const std::string& name : backend.list_methods())
            backend.method_params(name);
        backend.largest_ratio();
        backend.list_attributes();
        // A voice of the model, called at every size a real-time server warms its workers at:
        // what a unit and the load's warm-up will do with it.
        backend.warm_voice(backend.warm_sizes(64));
        for (const std::string& warning : backend.test_methods()) {
            // A test call that hit the memory limit would ask the server for that memory at every
            // buffer: that refuses the file, where other faults of a method only warn.
            if (is_memory_failure(warning))
                throw std::bad_alloc();
            lines += "warn " + reason_line(warning) + "\n";
        }
        lines += "pass\n";
    } catch (const std::bad_alloc&) {
        lines = "fail TenzBackend: the file needs more than " + memory_text
            + " of memory in the model checker (TENZ_CHECK_MEMORY_MB)\n";
    } catch (...) {
        const std::string text = exception_text(std::current_exception());
        if (is_memory_failure(text))
            lines = "fail TenzBackend: the file needs more than " + memory_text
                + " of memory in the model checker (TENZ_CHECK_MEMORY_MB)\n";
        else
            lines = "fail TenzBackend: " + unreadable_model_text(reason_line(text)) + "\n";
    }
    check_protocol::send_text(out, lines);
    // No destructors, no atexit handlers: they belong to the checker, not to this copy of it.
    _exit(0);
}

void load_harmless_model() {
    // One intra-op thread here as in the children: a pool of threads would not survive the fork.
    at::set_num_threads(1);
    torch::jit::Module model("harmless");
    model.register_attribute("forward_params", c10::TensorType::get(), torch::tensor({ 1, 1, 1, 1 }));
    model.register_attribute("weight", c10::TensorType::get(), torch::randn({ 4, 1, 3 }));
    model.register_attribute("matrix", c10::TensorType::get(), torch::randn({ 8, 8 }));
    // The operations most models use, so that their kernels' one-time set-up is done before the
    // fork and not again in every child.
    model.define("def forward(self, x: Tensor) -> Tensor:\n"
                 "    y = torch.conv1d(x, self.weight, padding=1)\n"
                 "    y = torch.conv_transpose1d(y, self.weight, padding=1)\n"
                 "    z = torch.tanh(torch.matmul(self.matrix, torch.relu(y).reshape(-1, 8)).sigmoid())\n"
                 "    return x + 0.0 * z.sum()\n");
    std::stringstream stream;
    model.save(stream);
    Backend backend;
    const std::string bytes = stream.str();
    backend.load_bytes_or_throw(bytes.data(), bytes.size());
    backend.test_methods();
    // One buffer the way a unit's worker plays it, on a voice of its own.
    float in[64] = {};
    float out[64] = {};
    float* const in_halves[2] = { in, in };
    float* const out_halves[2] = { out, out };
    MethodRunner runner(backend, "forward", 1, 1, 1, 1, 64, in_halves, out_halves);
    runner.run(0);
}
